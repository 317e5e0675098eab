// A stand-alone engine for the tunnel comparison (compare.sh): a plain TCP listener on
// 127.0.0.1 hands every accepted connection to the tunnel with one fixed destination, which
// the tunnel dials DIRECT and relays. Origin and load client run in processes of their own,
// so only the engine's cost shows in its figures.
//
//   korvel_tunnel_engine TARGET_IP:PORT [THREADS] [LOG_LEVEL] [shared|sharded]
// shared: one io_context run by THREADS threads, each connection on a strand of it (the
// listeners' default placement); sharded: THREADS single-threaded io_contexts, connections
// dealt out in turn (the listeners' per-core placement, Env::ConnExecutor).
// Prints "PORT=<n>" once listening; runs until standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/addr.hpp"
#include "component/dialer/dialer.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"
#include "tunnel/tunnel.hpp"

namespace {
namespace net = boost::asio;
namespace C = korvel::constant;
using tcp = net::ip::tcp;

net::awaitable<void> acceptLoop(tcp::acceptor* a, korvel::tunnel::TunnelImpl* tunnel,
                                korvel::AddrPort target,
                                std::vector<std::unique_ptr<net::io_context>>* shards) {
  size_t next = 0;
  for (;;) {
    // Each connection on a strand, as the listeners place them.
    net::any_io_executor where = shards->empty()
                                     ? a->get_executor()
                                     : net::any_io_executor((*shards)[next++ % shards->size()]
                                                                ->get_executor());
    auto [ec, s] = co_await a->async_accept(net::make_strand(where),
                                            net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      continue;  // EMFILE and friends: keep serving
    }
    auto md = std::make_shared<C::Metadata>();
    md->NetWork = C::NetWork::kTCP;
    md->Type = C::Type::kHTTP;
    auto rep = s.remote_endpoint(ec);
    if (ec) continue;
    md->SrcIP = korvel::dialer::FromAsio(rep.address());
    md->SrcPort = rep.port();
    auto lep = s.local_endpoint(ec);
    if (ec) continue;
    md->InIP = korvel::dialer::FromAsio(lep.address());
    md->InPort = lep.port();
    md->DstIP = target.Addr;
    md->DstPort = target.Port;
    md->InName = "bench";
    auto sex = s.get_executor();
    net::co_spawn(sex, tunnel->HandleTCPConn(std::move(s), md), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TARGET_IP:PORT [THREADS] [LOG_LEVEL]\n", argv[0]);
    return 2;
  }
  auto target = korvel::AddrPort::Parse(argv[1]);
  if (!target) {
    std::fprintf(stderr, "bad target %s\n", argv[1]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);  // as the core does
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  if (threads < 1) threads = 1;
  auto level = korvel::log::ParseLevel(argc > 3 ? argv[3] : "warning");
  korvel::log::SetLevel(level ? *level : korvel::log::Level::kWarning);
  bool sharded = argc > 4 && std::string(argv[4]) == "sharded";

  net::io_context io(threads);
  korvel::statistic::Manager manager;
  korvel::tunnel::TunnelImpl tunnel(io.get_executor(), manager);
  tunnel.OnRunning();
  tunnel.SetMode(korvel::tunnel::TunnelMode::Direct);
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), true);
  acceptor.listen(4096);
  std::printf("PORT=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::unique_ptr<net::io_context>> shards;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  if (sharded) {
    for (int i = 0; i < threads; ++i) {
      shards.push_back(std::make_unique<net::io_context>(1));
      guards.push_back(net::make_work_guard(*shards.back()));
    }
  }
  net::co_spawn(io, acceptLoop(&acceptor, &tunnel, *target, &shards), net::detached);

  std::vector<std::thread> pool;
  if (sharded) {
    pool.emplace_back([&io] { io.run(); });
    for (auto& s : shards) {
      pool.emplace_back([c = s.get()] {
        korvel::platform::MarkSoleRunner();
        c->run();
      });
    }
  } else {
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  }
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  net::post(io, [&acceptor] {
    boost::system::error_code ec;
    acceptor.close(ec);
  });
  manager.CloseAllConnections();
  io.stop();
  for (auto& s : shards) s->stop();
  for (auto& t : pool) t.join();
  return 0;
}
