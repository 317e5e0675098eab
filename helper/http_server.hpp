#pragma once
// The helper's HTTP/1.1 server: accepts on one loopback address and hands every request to the
// Api, off the network threads. Beast stays inside http_server.cpp.

#include <cstdint>
#include <functional>
#include <string>

#include "api.hpp"
#include "common/error.hpp"

namespace korvel::helper {

struct ServerOptions {
  std::string Address = "127.0.0.1";
  uint16_t Port = 47890;
  int NetworkThreads = 2;
  int WorkerThreads = 4;  // handlers block (process start and stop, file copies)
};

// Binds, calls on_bound with the bound port, then serves until the process ends. Fails with
// "error binding to <address>" when the address cannot be bound.
Status Serve(const ServerOptions& options, Api& api, const std::function<void(uint16_t)>& on_bound);

}  // namespace korvel::helper
