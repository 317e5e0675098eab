// A stand-alone engine front for the peer comparison: the real tunnel (rule mode, no rules, so
// every connection goes DIRECT through the real dialer, relay and statistics) behind the
// HTTP, SOCKS and mixed listeners on loopback. Runs until SIGINT or SIGTERM.
//
//   korvel_inbound_server MIXED_PORT [SOCKS_PORT [HTTP_PORT [THREADS]]]

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/addr.hpp"
#include "direct_tunnel.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace net = boost::asio;
using namespace korvel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MIXED_PORT [SOCKS_PORT [HTTP_PORT [THREADS]]]\n", argv[0]);
    return 2;
  }
  int mixed = std::atoi(argv[1]);
  int socks = argc > 2 ? std::atoi(argv[2]) : 0;
  int http = argc > 3 ? std::atoi(argv[3]) : 0;
  int threads = argc > 4 ? std::atoi(argv[4]) : 0;
  if (threads <= 0) threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  log::SetLevel(log::Level::kWarning);

  net::io_context io(threads);
  auto guard = net::make_work_guard(io);
  tunnel::InitDefault(io.get_executor());
  auto& t = tunnel::Default();
  t.UpdateProxies({});
  t.UpdateRules({}, {});
  t.SetMode(tunnel::TunnelMode::Rule);
  t.SetFindProcessMode(tunnel::FindProcessMode::Off);
  t.OnRunning();

  listener::InboundSettings s;
  s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
  listener::SetSettings(s);

  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

  // KORVEL_BENCH_STUB=1: a plain DIRECT relay instead of the engine's tunnel, to tell the
  // listeners' own cost from the tunnel's.
  std::unique_ptr<testing::DirectTunnel> stub;
  constant::Tunnel* target = &t;
  if (const char* e = std::getenv("KORVEL_BENCH_STUB"); e && *e == '1') {
    stub = std::make_unique<testing::DirectTunnel>(io.get_executor());
    target = stub.get();
  }
  listener::Env env{io.get_executor(), target};
  // KORVEL_BENCH_SHARDS=N: N single-threaded io_contexts, each accepting on the same port and
  // keeping its connections (instead of strands of the shared context).
  std::vector<std::unique_ptr<net::io_context>> shards;
  std::vector<std::thread> shardThreads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> shardGuards;
  if (const char* e = std::getenv("KORVEL_BENCH_SHARDS"); e && std::atoi(e) > 0) {
    for (int i = 0; i < std::atoi(e); ++i) {
      shards.push_back(std::make_unique<net::io_context>(1));
      shardGuards.push_back(net::make_work_guard(*shards.back()));
    }
    for (auto& sh : shards) shardThreads.emplace_back([io = sh.get()] { io->run(); });
    for (auto& sh : shards) env.Shards.push_back(sh->get_executor());
  }
  listener::ReCreateMixed(mixed, env);
  listener::ReCreateSocks(socks, env);
  listener::ReCreateHTTP(http, env);
  auto ports = listener::GetPorts();
  std::printf("ready mixed=%d socks=%d http=%d threads=%d\n", ports.MixedPort, ports.SocksPort,
              ports.Port, threads);
  std::fflush(stdout);

  net::io_context sigIo;
  net::signal_set sigs(sigIo, SIGINT, SIGTERM);
  sigs.async_wait([](auto, int) {});
  sigIo.run();

  listener::CloseAll();
  guard.reset();
  io.stop();
  for (auto& th : pool) th.join();
  for (auto& sh : shards) sh->stop();
  for (auto& th : shardThreads) th.join();
  return 0;
}
