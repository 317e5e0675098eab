#pragma once
// The engine's runtime as the control channel sees it: the network threads, the process-wide
// tunnel and the environment that listeners are created in. Created on first use and kept
// for the life of the process; the handlers reach the engine only through these.

#include "listener/server.hpp"

namespace korvel::core {

// The listener environment (executor and tunnel). Starts the network threads on first use.
const listener::Env& EngineEnv();

}  // namespace korvel::core
