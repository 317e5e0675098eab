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
#include <sys/socket.h>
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
#include "platform/net/net.hpp"
#include "tunnel/tunnel.hpp"

namespace {
namespace net = boost::asio;
namespace C = korvel::constant;
using tcp = net::ip::tcp;

// Accepts on `a` and hands every connection to the tunnel. With shards, connections go round
// the shards; a per-shard acceptor passes a single shard (its own), so a connection stays on
// the thread that accepted it, as the core's listeners place them.
net::awaitable<void> acceptLoop(tcp::acceptor* a, korvel::tunnel::TunnelImpl* tunnel,
                                korvel::AddrPort target,
                                std::vector<net::io_context*> shards) {
  size_t next = 0;
  // Every connection arrives on this address (the listener is bound to one).
  boost::system::error_code lec;
  const auto lep = a->local_endpoint(lec);
  for (;;) {
    net::any_io_executor where =
        shards.empty() ? a->get_executor()
                       : net::any_io_executor(shards[next++ % shards.size()]->get_executor());
    // A per-core context needs no strand (one thread runs it); the shared one does.
    net::any_io_executor connEx = where;
    if (shards.empty()) connEx = net::make_strand(where);
    tcp::endpoint rep;
    auto [ec, s] = co_await a->async_accept(connEx, rep, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      continue;  // EMFILE and friends: keep serving
    }
    auto md = std::make_shared<C::Metadata>();
    md->NetWork = C::NetWork::kTCP;
    md->Type = C::Type::kHTTP;
    md->SrcIP = korvel::dialer::FromAsio(rep.address());
    md->SrcPort = rep.port();
    md->InIP = korvel::dialer::FromAsio(lep.address());
    md->InPort = lep.port();
    md->DstIP = target.Addr;
    md->DstPort = target.Port;
    md->InName = "bench";
    auto sex = s.get_executor();
    net::co_spawn(sex, tunnel->HandleTCPConn(std::move(s), md), net::detached);
  }
}

// A listening socket on 127.0.0.1:port that shares its port with the others (SO_REUSEPORT).
std::unique_ptr<tcp::acceptor> openShared(net::io_context& ctx, uint16_t port) {
  auto a = std::make_unique<tcp::acceptor>(ctx);
  a->open(tcp::v4());
  a->set_option(tcp::acceptor::reuse_address(true));
  int one = 1;
  ::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  a->bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  a->listen(4096);
  return a;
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
  std::vector<std::unique_ptr<net::io_context>> shards;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  if (sharded) {
    for (int i = 0; i < threads; ++i) {
      shards.push_back(std::make_unique<net::io_context>(1));
      korvel::platform::RegisterSingleThreaded(*shards.back());
      guards.push_back(net::make_work_guard(*shards.back()));
    }
  }
  // Sharded: one acceptor per shard on the same port, each accepting on its own thread.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  acceptors.push_back(openShared(sharded ? *shards[0] : io, 0));
  uint16_t port = acceptors[0]->local_endpoint().port();
  for (size_t i = 1; i < shards.size(); ++i) acceptors.push_back(openShared(*shards[i], port));
  // As the core: with one shard per processor, shard i runs on processor i and connections
  // are steered to the shard of the processor that received them (KORVEL_PIN=0: neither).
  bool pin = sharded && korvel::platform::PinOnePerProcessor(threads);
  if (pin && acceptors.size() > 1) {
    pin = static_cast<bool>(
        korvel::platform::SteerReusePortByCPU(acceptors[0]->native_handle(), acceptors.size()));
  }
  std::printf("PORT=%u\n", port);
  std::fflush(stdout);
  for (size_t i = 0; i < acceptors.size(); ++i) {
    std::vector<net::io_context*> own;
    if (sharded) own.push_back(shards[i].get());
    net::co_spawn(acceptors[i]->get_executor(),
                  acceptLoop(acceptors[i].get(), &tunnel, *target, own), net::detached);
  }

  std::vector<std::thread> pool;
  if (sharded) {
    pool.emplace_back([&io] { io.run(); });
    for (size_t i = 0; i < shards.size(); ++i) {
      pool.emplace_back([c = shards[i].get(), cpu = pin ? static_cast<int>(i) : -1] {
        if (cpu >= 0) (void)korvel::platform::PinThisThread(cpu);
        c->run();
      });
    }
  } else {
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  }
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (auto& a : acceptors) {
    net::post(a->get_executor(), [p = a.get()] {
      boost::system::error_code ec;
      p->close(ec);
    });
  }
  manager.CloseAllConnections();
  io.stop();
  for (auto& s : shards) s->stop();
  for (auto& t : pool) t.join();
  return 0;
}
