#pragma once
// Tasks of the control channel: one per action, and the tasks that async handlers start.
// They run on a pool of threads separate from the engine's network threads, so a handler that
// waits (on the state lock, a file, a delay test) never holds up the reader loop or the relay.

#include <functional>

namespace korvel::core {

void Go(std::function<void()> task);

}  // namespace korvel::core
