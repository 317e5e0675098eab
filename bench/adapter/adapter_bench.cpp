// What the auto-close layer around configured proxies costs on the data path: the tunnel
// relaying to a local origin through the built-in DIRECT and through a configured "direct"
// proxy (wrapped in the layer), side by side with the same work without the engine. Bulk
// throughput, connection latency, and resident memory per idle relayed connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/outbound.hpp"
#include "adapter/proxy/auto_close.hpp"
#include "adapter/proxy/proxy.hpp"
#include "component/dialer/dialer.hpp"
#include "log/log.hpp"
#include "platform/net/net.hpp"
#include "tunnel/tunnel.hpp"

namespace {
namespace net = boost::asio;
namespace C = korvel::constant;
using tcp = net::ip::tcp;
// With as_tuple, an asio error comes back as the first element of the result instead of being
// thrown, which is why the coroutines below test ec and return.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// 1 GiB, or 1,073,741,824 bytes. The origin sends exactly this much and BM_Bulk checks that
// exactly this much arrived, so both ends must share the constant.
constexpr size_t kBulkBytes = 1ull << 30;

// Origin: 'B' -> kBulkBytes then close; 'E' -> one byte back then close; 'I' -> hold.
net::awaitable<void> originConn(tcp::socket s) {
  char c;
  auto [ec, n] = co_await s.async_read_some(net::buffer(&c, 1), kTuple);
  if (ec) co_return;
  if (c == 'B') {
    // One read-only 256 KiB buffer serves all bulk connections, so filling it is not repeated per
    // transfer; a full body takes 4,096 writes.
    static std::vector<char> chunk(256 * 1024, 'x');
    for (size_t left = kBulkBytes; left > 0;) {
      size_t m = std::min(left, chunk.size());
      auto [wec, w] = co_await net::async_write(s, net::buffer(chunk.data(), m), kTuple);
      if (wec) co_return;
      left -= m;
    }
  } else if (c == 'E') {
    co_await net::async_write(s, net::buffer(&c, 1), kTuple);
  } else {
    // This read finishes when the client closes or sends another byte. Until then the suspended
    // coroutine keeps the socket open, and on return the socket's destructor closes it.
    co_await s.async_read_some(net::buffer(&c, 1), kTuple);
  }
}

// The acceptor is held by reference and must outlive the coroutine, while onConn is copied into
// the coroutine frame. The first accept error ends the loop for good.
net::awaitable<void> acceptLoop(tcp::acceptor& a, std::function<void(tcp::socket)> onConn) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kTuple);
    if (ec) co_return;
    onConn(std::move(s));
  }
}

enum Path { kNoEngine = 0, kBuiltinDirect = 1, kConfiguredDirect = 2 };

// Origin and engine have separate contexts with four threads each, so origin work does not take
// turns with relaying on the same threads. The contexts are declared before the acceptors that are
// built on them.
struct World {
  net::io_context originIo{4};
  net::io_context engineIo{4};
  korvel::statistic::Manager manager;
  std::unique_ptr<korvel::tunnel::TunnelImpl> tunnel;
  // Port 0 makes the kernel choose a free port, which port() and stub() read back later.
  tcp::acceptor origin{originIo, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), true};
  tcp::acceptor builtin{engineIo, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), true};
  tcp::acceptor configured{engineIo, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), true};
  std::vector<std::thread> threads;

  World() {
    korvel::log::SetLevel(korvel::log::Level::kSilent);
    // The acceptors already listen after construction; listening again asks for a longer queue,
    // since the idle test connects 2,000 clients in a tight loop.
    for (auto* a : {&origin, &builtin, &configured}) a->listen(4096);
    tunnel = std::make_unique<korvel::tunnel::TunnelImpl>(engineIo.get_executor(), manager);
    C::ProxyTable table;
    table["configured"] = korvel::adapter::NewProxy(korvel::adapter::NewAutoCloseProxyAdapter(
        korvel::outbound::NewDirectWithOption({.Name = "configured"})));
    tunnel->UpdateProxies(std::move(table));
    tunnel->SetMode(korvel::tunnel::TunnelMode::Direct);
    tunnel->OnRunning();
    // Spawning only queues the accept loops, as no thread runs the contexts yet. They must be
    // queued before run() is called, because run() returns at once when a context has no work.
    net::co_spawn(originIo, acceptLoop(origin, [this](tcp::socket s) {
                    net::co_spawn(originIo, originConn(std::move(s)), net::detached);
                  }),
                  net::detached);
    stub(builtin, "");
    stub(configured, "configured");
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { originIo.run(); });
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { engineIo.run(); });
  }
  // Hands each accepted connection to the tunnel for the origin, through `proxy` if named.
  void stub(tcp::acceptor& a, std::string proxy) {
    uint16_t originPort = origin.local_endpoint().port();
    net::co_spawn(engineIo, acceptLoop(a, [this, originPort, proxy](tcp::socket s) {
                    auto md = std::make_shared<C::Metadata>();
                    md->NetWork = C::NetWork::kTCP;
                    md->Type = C::Type::kTUNNEL;
                    md->SpecialProxy = proxy;
                    boost::system::error_code ec;
                    // The error_code overload matters here: a client that has already gone gives
                    // an empty endpoint, where the throwing overload would end the accept loop.
                    auto rep = s.remote_endpoint(ec);
                    md->SrcIP = korvel::dialer::FromAsio(rep.address());
                    md->SrcPort = rep.port();
                    md->DstIP = korvel::IpAddr::V4(127, 0, 0, 1);
                    md->DstPort = originPort;
                    net::co_spawn(engineIo, tunnel->HandleTCPConn(std::move(s), md),
                                  net::detached);
                  }),
                  net::detached);
  }
  // Any value other than the two engine paths gives the origin's own port, so kNoEngine clients
  // bypass the tunnel entirely.
  uint16_t port(int path) const {
    switch (path) {
      case kBuiltinDirect: return builtin.local_endpoint().port();
      case kConfiguredDirect: return configured.local_endpoint().port();
      default: return origin.local_endpoint().port();
    }
  }
};

// Built by the first caller and never destroyed. Destroying it would destroy joinable threads,
// which calls std::terminate.
World& world() {
  static World* w = new World();
  return *w;
}

// Returns a connected blocking socket that the caller must close, or -1. Connect succeeds once the
// kernel has finished the handshake, possibly before the accept loop has picked the connection up.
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
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (auto _ : state) {
    int fd = dial(world().port(static_cast<int>(state.range(0))));
    ::write(fd, "B", 1);
    size_t got = 0;
    // The origin closes after the last byte, so reading until 0 or an error measures the whole
    // body. The total is then compared, because a reset ends the loop just as a normal close does.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    if (got != kBulkBytes) state.SkipWithError("short body");
    total += got;
  }
  // One 1 GiB pass is 8.59 Gbit; if it took half a second, the rate would be 17.2 Gbit/s.
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(total) * 8 / 1e9, benchmark::Counter::kIsRate);
}
// Most of the work happens on the context threads, so wall time is used; the client thread's CPU
// time would miss it.
BENCHMARK(BM_Bulk)->DenseRange(0, 2)->ArgNames({"path"})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);

void BM_Connection(benchmark::State& state) {
  std::vector<double> lat;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = dial(world().port(static_cast<int>(state.range(0))));
    char c = 'E';
    if (fd < 0 || ::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("no echo");
      break;
    }
    ::close(fd);
    // The sample covers connect, the one-byte echo and the client's own close.
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                      .count());
  }
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    // With 1,000 samples these pick entries 500 and 990; with a single sample both pick entry 0,
    // so the index stays in range.
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
}
BENCHMARK(BM_Connection)->DenseRange(0, 2)->ArgNames({"path"})->UseRealTime()->MinTime(2.0);

// Resident memory per idle relayed connection (the no-engine run holds the same client and
// origin sockets: subtract it). Run each path in a process of its own
// (--benchmark_filter=BM_IdleMemory/path:N): memory freed by one run would serve the next.
void BM_IdleMemory(benchmark::State& state) {
  const int kConns = 2000;  // below the SYN backlog here (2048), so that every one is relayed
  const int path = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto before = korvel::platform::ResidentMemory().value_or(0);
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
      int fd = dial(world().port(path));
      // A failed dial stops the ramp-up, and fds.size() is the count used from here on. Through
      // the engine each connection holds about four descriptors in this process, so 2,000 of them
      // need an open-file limit above 8,000.
      if (fd < 0) break;
      ::write(fd, "I", 1);
      fds.push_back(fd);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The manager does not see connections that bypass the tunnel, so the no-engine path skips
    // this wait and relies on the fixed pause below.
    while (path != kNoEngine && world().manager.Count() < fds.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = korvel::platform::ResidentMemory().value_or(0);
    state.counters["conns"] = static_cast<double>(fds.size());
    state.counters["tracked"] = static_cast<double>(world().manager.Count());
    // Through the engine, per connection actually relayed (under load some are still in
    // the listen queue when the wait ends).
    double n = path == kNoEngine ? static_cast<double>(fds.size())
                                 : std::max<double>(1, static_cast<double>(world().manager.Count()));
    // Growth of 40,960 KiB over 2,000 connections gives 20.48. The lower bound of 1 on n avoids
    // dividing by zero when nothing was tracked.
    state.counters["KiB/conn"] = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / n;
    for (int fd : fds) ::close(fd);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Closing the clients lets the relays unwind; waiting for the count to reach zero keeps them
    // out of whatever runs next. The deadline stops a stuck relay from hanging the run.
    while (world().manager.Count() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}
BENCHMARK(BM_IdleMemory)->DenseRange(0, 2)->ArgNames({"path"})->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
