#pragma once
// Limits of the pool of upstream connections that each HTTP proxy connection keeps for
// plain (non-CONNECT) forwarding: how many idle ones it holds and how long one may sit idle
// before it is closed. Read when a client connection starts; tests shorten them.

#include <chrono>
#include <cstddef>

namespace korvel::listener::http {

struct PoolLimits {
  size_t MaxIdle = 100;
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(90);
};

void SetPoolLimits(PoolLimits limits);
PoolLimits CurrentPoolLimits();

}  // namespace korvel::listener::http
