// The tunnel's DIRECT relay against the same work without the engine, side by side in one
// run: bulk throughput, connection latency and rate, and resident memory per idle relayed
// connection. A stub listener hands every accepted connection to the tunnel with a fixed
// destination (the origin), so only the tunnel's own cost is measured.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "component/dialer/dialer.hpp"
#include "log/log.hpp"
#include "platform/net/net.hpp"
#include "tunnel/tunnel.hpp"

namespace {
namespace net = boost::asio;
namespace C = korvel::constant;
using tcp = net::ip::tcp;

// The origin counts down from this and BM_Bulk requires exactly this many bytes back, so both ends
// of a transfer depend on the one constant.
constexpr size_t kBulkBytes = 1ull << 30;  // 1 GiB per bulk iteration

// Origin: first byte 'B' -> sends kBulkBytes and closes; 'E' -> echoes one byte and closes;
// 'I' -> holds the connection until the peer closes.
net::awaitable<void> originConn(tcp::socket s) {
  char c;
  // as_tuple returns the error as a value, so a peer that closes before sending its byte ends this
  // coroutine without an exception.
  auto [ec, n] = co_await s.async_read_some(net::buffer(&c, 1), net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  if (c == 'B') {
    // Shared by all connections across the origin's four threads. After its one-time
    // initialization it is only read, so it needs no lock. At 256 KiB a piece, 1 GiB takes 4096
    // writes.
    static std::vector<char> chunk(256 * 1024, 'x');
    size_t left = kBulkBytes;
    while (left > 0) {
      size_t m = std::min(left, chunk.size());
      auto [wec, w] = co_await net::async_write(s, net::buffer(chunk.data(), m),
                                                net::as_tuple(net::use_awaitable));
      if (wec) co_return;
      left -= m;
    }
  } else if (c == 'E') {
    co_await net::async_write(s, net::buffer(&c, 1), net::as_tuple(net::use_awaitable));
  } else {
    // The outcome is dropped on purpose: end of stream, an error or another byte all finish the
    // wait, and returning destroys the socket.
    co_await s.async_read_some(net::buffer(&c, 1), net::as_tuple(net::use_awaitable));
  }
}

// Runs until the first accept error. The acceptor is held by reference and must outlive the
// coroutine, while onConn lives in the coroutine's frame. onConn runs inline between accepts, so
// it has to spawn its work rather than block.
net::awaitable<void> acceptLoop(tcp::acceptor& a, std::function<void(tcp::socket)> onConn) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    onConn(std::move(s));
  }
}

// Origin and engine each get their own io_context and four threads, so relaying never competes
// with the origin for a handler thread. The contexts are declared before the acceptors built on
// them, and manager before the tunnel that is given it.
struct World {
  net::io_context originIo{4};
  net::io_context engineIo{4};
  korvel::statistic::Manager manager;
  std::unique_ptr<korvel::tunnel::TunnelImpl> tunnel;
  tcp::acceptor origin{originIo, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), true};
  tcp::acceptor stub{engineIo, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), true};
  std::vector<std::thread> threads;
  World() {
    korvel::log::SetLevel(korvel::log::Level::kSilent);
    // The acceptor constructors have already bound a kernel-chosen port (port 0) and started
    // listening. Calling listen again only changes the backlog, so that bursts of connects can
    // queue.
    origin.listen(4096);
    stub.listen(4096);
    tunnel = std::make_unique<korvel::tunnel::TunnelImpl>(engineIo.get_executor(), manager);
    tunnel->OnRunning();
    tunnel->SetMode(korvel::tunnel::TunnelMode::Direct);
    uint16_t originPort = origin.local_endpoint().port();
    net::co_spawn(originIo, acceptLoop(origin, [this](tcp::socket s) {
                    net::co_spawn(originIo, originConn(std::move(s)), net::detached);
                  }),
                  net::detached);
    net::co_spawn(engineIo, acceptLoop(stub, [this, originPort](tcp::socket s) {
                    auto md = std::make_shared<C::Metadata>();
                    md->NetWork = C::NetWork::kTCP;
                    md->Type = C::Type::kTUNNEL;
                    // With an error_code a client that has already gone does not throw here; an
                    // exception would leave acceptLoop and stop all further accepts.
                    boost::system::error_code ec;
                    auto rep = s.remote_endpoint(ec);
                    md->SrcIP = korvel::dialer::FromAsio(rep.address());
                    md->SrcPort = rep.port();
                    md->DstIP = korvel::IpAddr::V4(127, 0, 0, 1);
                    md->DstPort = originPort;
                    net::co_spawn(engineIo, tunnel->HandleTCPConn(std::move(s), md),
                                  net::detached);
                  }),
                  net::detached);
    // The threads start last, so no handler can run before the tunnel is built, running and in
    // Direct mode.
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { originIo.run(); });
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { engineIo.run(); });
  }
  // Choosing the port is the only difference between a direct and a relayed run; the client code
  // is the same for both.
  uint16_t port(bool viaTunnel) const {
    return viaTunnel ? stub.local_endpoint().port() : origin.local_endpoint().port();
  }
};

// Created on first use, which is thread-safe even with 128 benchmark threads, and never deleted:
// the io threads are never joined, and destroying a joinable std::thread terminates the program.
World& world() {
  static World* w = new World();
  return *w;
}

// Blocking connect to loopback. The caller owns the returned descriptor and must close it; -1
// means the connect failed and nothing is left open.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void BM_Bulk(benchmark::State& state) {
  bool via = state.range(0) != 0;
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (auto _ : state) {
    int fd = dial(world().port(via));
    ::write(fd, "B", 1);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // End of stream and errors both stop the loop; the byte count below tells them apart. A
      // failed dial also ends here with got at 0 and is reported as a short body.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != kBulkBytes) state.SkipWithError("short body");
    total += got;
  }
  // kIsRate divides by the elapsed time, which UseRealTime makes wall time. Ten iterations are
  // about 85.9 Gbit, so over 2 s the counter shows about 43.
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(total) * 8 / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->ArgNames({"tunnel"})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);

// One connection at a time per thread: connect, one byte there and back, close.
void BM_Connection(benchmark::State& state) {
  bool via = state.range(0) != 0;
  std::vector<double> lat;
  // Room for 65536 samples up front keeps most reallocation out of the timed loop.
  lat.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = dial(world().port(via));
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    char c = 'E';
    ::write(fd, &c, 1);
    ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    if (n != 1) {
      state.SkipWithError("no echo");
      break;
    }
    // Taken after close, so a sample covers connect, the echo and close.
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                      .count());
  }
  // Empty if the very first connection fails. Otherwise both indexes stay in range: 200 samples
  // give 100 and 198, a single sample gives 0 twice.
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
  state.counters["conn/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Connection)->Arg(0)->Arg(1)->ArgNames({"tunnel"})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Connection)->Arg(0)->Arg(1)->ArgNames({"tunnel"})->UseRealTime()->MinTime(2.0)
    ->Threads(128);

// Resident memory the engine side adds per idle relayed connection.
void BM_IdleMemory(benchmark::State& state) {
  const int kConns = static_cast<int>(state.range(0));
  const bool via = state.range(1) != 0;
  for (auto _ : state) {
    auto before = korvel::platform::ResidentMemory().value_or(0);
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
      int fd = dial(world().port(via));
      // A failed dial ends the ramp-up early; later steps use fds.size(), the number really
      // opened, instead of kConns.
      if (fd < 0) break;
      ::write(fd, "I", 1);
      fds.push_back(fd);
    }
    // Wait until every connection is relayed (tracked), then settle.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only relayed connections are counted by the manager. A direct run would sit here for the
    // full 30 s, hence the check on via, and its conns counter reads 0.
    while (via && world().manager.Count() < fds.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = korvel::platform::ResidentMemory().value_or(0);
    state.counters["conns"] = static_cast<double>(world().manager.Count());
    // Converting before subtracting lets a drop in resident memory come out negative instead of
    // wrapping if the values are unsigned.
    state.counters["KiB/conn"] =
        (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / fds.size();
    for (int fd : fds) ::close(fd);
    // Closing the clients ends the origin's held reads and the relays. Draining to zero matters
    // because leftovers would satisfy the next run's wait for its own connections too early.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (world().manager.Count() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}
// The direct run holds the same client and origin sockets without the engine: subtract it.
BENCHMARK(BM_IdleMemory)->Args({4000, 0})->Args({4000, 1})->Args({500, 1})->ArgNames({"conns", "tunnel"})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
