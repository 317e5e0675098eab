#include "core/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <sched.h>
#include <memory>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "log/backstop.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/net.hpp"
#include "dns/dns.hpp"
#include "tunnel/tunnel.hpp"

namespace net = boost::asio;

namespace korvel::core {

namespace {

// Threads of the shared context: a few. Its work (datagram sessions, the control link, the
// engine's own requests) moves between threads through one queue; on many threads that queue
// and the wake-ups between them cost more than the threads add. Measured on 15 processors with
// DNS queries through a UDP forwarder: 3 threads 61-71k queries/s, 4: 46-68k, 8: 25k, 15: 7k.
int sharedThreads(int threads) { return std::clamp(threads / 4, 2, 4); }

// One multi-threaded io_context for the engine's own work, and one single-threaded context
// per core for accepted connections: each listener accepts on every shard (SO_REUSEPORT) and a
// connection stays on the thread that accepted it, which keeps short connections off shared
// queues and locks.
struct Runtime {
  explicit Runtime(int threads)
      : io(sharedThreads(threads)), guard(net::make_work_guard(io)) {
    tunnel::InitDefault(io.get_executor());
    // The engine's own lookups ask the system's servers while no DNS section is applied.
    dns::InstallSystemResolver();
    env.Executor = io.get_executor();
    env.Tunnel = &tunnel::Default();
    for (int i = 0; i < threads; ++i) {
      auto& shard = shards.emplace_back(std::make_unique<net::io_context>(1));
      shardGuards.push_back(net::make_work_guard(*shard));
      // One thread runs it, so its plain executor serialises a connection's handlers: the
      // tunnel and the dialer keep the connection where it was accepted, with no strand.
      platform::RegisterSingleThreaded(*shard);
      env.Shards.push_back(shard->get_executor());
    }
    // With one shard per processor (processors 0..n-1), shard i runs on processor i and the
    // listeners steer each connection to the shard where its packets arrive: no wake-up of
    // another processor per connection (KORVEL_PIN=0 leaves the threads to the scheduler).
    const bool pin = platform::PinOnePerProcessor(threads);
    env.SteerByCPU = pin;
    // The process ends with the control connection, so the threads are never joined.
    for (int i = 0; i < sharedThreads(threads); ++i) {
      std::thread([this] { log::RunContext(io, "[Engine] a task of the shared context"); })
          .detach();
    }
    for (int i = 0; i < threads; ++i) {
      std::thread([ctx = shards[static_cast<size_t>(i)].get(), cpu = pin ? i : -1] {
        if (cpu >= 0) (void)platform::PinThisThread(cpu);
        log::RunContext(*ctx, "[Engine] a connection task");
      }).detach();
    }
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::vector<std::unique_ptr<net::io_context>> shards;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> shardGuards;
  listener::Env env;
};

// Network threads: one per processor the process may run on, at least two; KORVEL_THREADS
// overrides (operators pinning the engine beside other heavy programs).
int networkThreads() {
  if (const char* v = std::getenv("KORVEL_THREADS")) {
    int n = std::atoi(v);
    if (n > 0 && n <= 1024) return std::max(2, n);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, n);
}

}  // namespace

const listener::Env& EngineEnv() {
  static auto* runtime = new Runtime(networkThreads());
  return runtime->env;
}

}  // namespace korvel::core
