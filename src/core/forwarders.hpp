#pragma once
// Background tasks of the control channel that push events to the application.

namespace korvel::core {

// Pushes one "request" message for every connection seen for the first time, checking every
// 4 seconds. Runs only while listeners run and the UI is active; Start is a no-op otherwise.
void StartRequestForwarder();
void StopRequestForwarder();
// Runs one pass now (tests and the first tick).
void ForwardNewRequests();

}  // namespace korvel::core
