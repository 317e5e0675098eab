#include "core/engine.hpp"

#include <algorithm>
#include <memory>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "tunnel/tunnel.hpp"

namespace net = boost::asio;

namespace korvel::core {

namespace {

// One multi-threaded io_context for the engine's own work, and one single-threaded context
// per core for accepted connections: each listener accepts on every shard (SO_REUSEPORT) and a
// connection stays on the thread that accepted it, which keeps short connections off shared
// queues and locks.
struct Runtime {
  explicit Runtime(int threads) : io(threads), guard(net::make_work_guard(io)) {
    tunnel::InitDefault(io.get_executor());
    env.Executor = io.get_executor();
    env.Tunnel = &tunnel::Default();
    for (int i = 0; i < threads; ++i) {
      auto& shard = shards.emplace_back(std::make_unique<net::io_context>(1));
      shardGuards.push_back(net::make_work_guard(*shard));
      // A strand over the single thread costs nothing and tells the tunnel that the socket is
      // already serialised, so it keeps the connection where it was accepted.
      env.Shards.push_back(net::make_strand(shard->get_executor()));
    }
    // The process ends with the control connection, so the threads are never joined.
    for (int i = 0; i < threads; ++i) std::thread([this] { io.run(); }).detach();
    for (auto& shard : shards) std::thread([ctx = shard.get()] { ctx->run(); }).detach();
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::vector<std::unique_ptr<net::io_context>> shards;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> shardGuards;
  listener::Env env;
};

}  // namespace

const listener::Env& EngineEnv() {
  static auto* runtime =
      new Runtime(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  return runtime->env;
}

}  // namespace korvel::core
