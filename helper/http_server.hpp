#pragma once
// The helper's HTTP/1.1 server: accepts on one loopback address and hands every request to a
// RequestHandler. Requests the handler calls quick are answered on the network threads; every
// other one runs on a pool of worker threads and its reply is written from the connection's
// own executor, so work that blocks (hashing, process start and stop) never holds a network
// thread. Beast stays inside the .cpp files.
//
// No exception leaves a connection, the accept loop or a pool task: a handler that throws is
// answered 500 with the error's text, anything else ends that one connection; each is logged
// as one line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api.hpp"
#include "common/error.hpp"

namespace korvel::helper {

struct ServerOptions {
  std::string Address = "127.0.0.1";
  uint16_t Port = 47890;
  int NetworkThreads = 2;
  int WorkerThreads = 4;
  // Connections served at once; further ones wait in the listen queue until one ends.
  size_t MaxConnections = 256;
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, RequestHandler& handler);
  ~HttpServer();  // stops and waits for the threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port; fails with "error binding to <address>:<port>: <reason>".
  Result<uint16_t> Bind();
  // Serves on the calling thread and NetworkThreads - 1 more until Stop.
  void Run();
  // Thread-safe: Run returns soon after.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds, calls on_bound with the bound port, then serves until the process ends.
Status Serve(const ServerOptions& options, RequestHandler& handler,
             const std::function<void(uint16_t)>& on_bound);

}  // namespace korvel::helper
