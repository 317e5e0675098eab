#include "core/engine.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "tunnel/tunnel.hpp"

namespace net = boost::asio;

namespace korvel::core {

namespace {

// One multi-threaded io_context for all network work, sized to the machine.
struct Runtime {
  explicit Runtime(int threads)
      : io(threads), guard(net::make_work_guard(io)) {
    tunnel::InitDefault(io.get_executor());
    env.Executor = io.get_executor();
    env.Tunnel = &tunnel::Default();
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
    for (auto& t : pool) t.detach();  // the process ends with the control connection
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::vector<std::thread> pool;
  listener::Env env;
};

}  // namespace

const listener::Env& EngineEnv() {
  static auto* runtime =
      new Runtime(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  return runtime->env;
}

}  // namespace korvel::core
