// Dialers of protocol adapters: the choice between caller's dialer, "dialer-proxy" and real
// sockets; dials through another proxy by name (tracked, looked up at every dial, loops
// refused); datagram dials through a proxy. Real loopback sockets throughout.
#include "adapter/outbound/proxy_dialer.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/outbound.hpp"
#include "adapter/proxy/proxy.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::outbound {
namespace {

namespace C = constant;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using namespace std::chrono_literals;
// Errors come back as values next to the result instead of as exceptions, so the server loops
// below can end with a plain return.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Just the proxy table of a tunnel.
class TableTunnel final : public C::Tunnel {
 public:
  // The handlers are empty because the dialers under test use nothing of a tunnel but its table.
  net::awaitable<void> HandleTCPConn(tcp::socket, C::MetadataPtr, std::string) override {
    co_return;
  }
  net::awaitable<void> HandleTCPConn(C::ConnPtr, C::MetadataPtr) override { co_return; }
  net::awaitable<C::ConnPtr> DialTCP(C::MetadataPtr) override { co_return nullptr; }
  void HandleUDPPacket(std::unique_ptr<C::UDPPacket>, C::MetadataPtr) override {}
  // Hands out the current table as a shared pointer; a caller keeps that table unchanged while Put
  // installs another.
  std::shared_ptr<const C::ProxyTable> Proxies() const override {
    std::lock_guard l(mu_);
    return table_;
  }
  void Put(C::ProxyAdapterPtr a) {
    std::lock_guard l(mu_);
    // Works on a copy and swaps the pointer at the end, so a table already handed out never
    // changes under its reader.
    auto t = std::make_shared<C::ProxyTable>(*table_);
    // The name has to be read before the next line moves the adapter away.
    std::string name = a->Name();
    (*t)[name] = adapter::NewProxy(std::move(a));
    table_ = t;
  }

 private:
  // Mutable because Proxies is const and still has to lock.
  mutable std::mutex mu_;
  // Starts as an empty table, not null: Put copies from it and a lookup searches it without a
  // check.
  std::shared_ptr<const C::ProxyTable> table_ = std::make_shared<C::ProxyTable>();
};

// A protocol-adapter stand-in that reaches "its server" through the dialer chosen from its
// options and reports "dialer-proxy" as protocol adapters do.
class Chained final : public Base {
 public:
  Chained(std::string name, std::string dialerProxy, C::Tunnel* tunnel)
      : Base(BaseOption{.Name = std::move(name), .Type = C::AdapterType::Socks5}),
        dialerProxy_(dialerProxy),
        dialer_(NewDialer({.TunnelForAPI = tunnel, .DialerProxy = dialerProxy}, DialOptions())) {}
  // Loop detection follows the name reported here, while the dial uses the name inside dialer_.
  // Both come from the same constructor argument and must stay equal, or the check would walk a
  // different route from the dial.
  C::ProxyInfo ProxyInfo() const override {
    auto i = Base::ProxyInfo();
    i.DialerProxy = dialerProxy_;
    return i;
  }
  net::awaitable<Result<C::ConnPtr>> DialContext(const C::Context& ctx,
                                                 C::Metadata& md) override {
    // The dial goes straight to the final destination with no handshake in between, so the
    // greeting read by a test comes from the origin itself.
    auto c = co_await dialer_->DialContext(ctx, "tcp", md.RemoteAddress());
    if (!c) co_return Fail(c.error());
    (*c)->AppendToChains(*this);
    // This hop is added after the inner dial has added its own, which gives the order {"exit",
    // "hop"}.
    co_return *c;
  }

 private:
  std::string dialerProxy_;
  DialerPtr dialer_;
};

template <typename T>
T run(net::io_context& io, net::awaitable<T> a) {
  // Other coroutines spawned on io, such as the greeter's accept loop, advance only while this
  // function drives the context.
  auto fut = net::co_spawn(io, std::move(a), net::use_future);
  // An io_context that ran out of work stays stopped, so without the restart a second call on the
  // same context would never finish.
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
  // An exception that escaped the coroutine is rethrown here and fails the test.
  return fut.get();
}

// A TCP origin on loopback that greets every connection with "hello".
struct Greeter {
  // Port 0 lets the system choose a free port; Addr reads the real one back.
  explicit Greeter(net::io_context& io)
      : acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Nothing is accepted until a test drives io, so the members are fully built before loop
    // touches them.
    net::co_spawn(io, loop(), net::detached);
  }
  net::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++Accepted;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      co_await net::async_write(*sock, net::buffer("hello", 5), kTuple);
      // Keeps the accepted socket open; otherwise it would close as soon as the greeting was sent.
      held.push_back(sock);
    }
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  tcp::acceptor acceptor;
  // Lets a test prove that a refused dial never reached the origin.
  int Accepted = 0;
  std::vector<std::shared_ptr<tcp::socket>> held;
};

// Taking c by value makes the coroutine frame hold a reference, so the connection lives until the
// read ends.
net::awaitable<std::string> readSome(C::ConnPtr c) {
  char buf[64];
  auto r = co_await c->ReadSome(net::buffer(buf));
  co_return std::string(buf, r.N);
}

TEST(NewDialer, CallerDialerThenDialerProxyThenSockets) {
  TableTunnel tunnel;
  auto mine = std::make_shared<SystemDialer>(dialer::Options{});
  // Both choices are set, and the caller's dialer must come back as the very same object.
  EXPECT_EQ(NewDialer({.DialerForAPI = mine, .DialerProxy = "x"}, {}), mine);
  // No proxy "x" is in the table, yet building succeeds, because the lookup waits for a dial.
  auto byName = NewDialer({.TunnelForAPI = &tunnel, .DialerProxy = "x"}, {});
  auto* b = dynamic_cast<ByNameProxyDialer*>(byName.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ProxyName(), "x");
  EXPECT_NE(dynamic_cast<SystemDialer*>(NewDialer({}, {}).get()), nullptr);
}

TEST(ByNameProxyDialer, FindsTheProxyAtEveryDialAndTracksTheConnection) {
  net::io_context io;
  Greeter origin(io);
  TableTunnel tunnel;
  statistic::Manager manager;
  ByNameProxyDialer d("exit", &tunnel, &manager);

  // The table is still empty, so this dial must fail by name and leave the origin untouched.
  auto c = run(io, d.DialContext(C::Context::WithTimeout(5s), "tcp", origin.Addr()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "proxyName[exit] not found");
  EXPECT_EQ(origin.Accepted, 0);

  // Added later: the same dialer finds it.
  tunnel.Put(NewDirectWithOption({.Name = "exit"}));
  c = run(io, d.DialContext(C::Context::WithTimeout(5s), "tcp", origin.Addr()));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(run(io, readSome(*c)), "hello");
  EXPECT_EQ((*c)->Chains(), C::Chain{"exit"});
  // The connection is listed in the manager given to the dialer for as long as it is open; Close
  // below takes it off again.
  ASSERT_EQ(manager.Count(), 1u);
  manager.Range([&](const statistic::TrackerPtr& t) {
    EXPECT_EQ(t->Info().Metadata->Type, C::Type::kINNER);
    EXPECT_EQ(t->Info().Metadata->RemoteAddress(), origin.Addr());
    return true;
  });
  (*c)->Close();
  EXPECT_EQ(manager.Count(), 0u);

  // A null tunnel is accepted at construction and reported at the dial.
  ByNameProxyDialer orphan("exit", nullptr);
  c = run(io, orphan.DialContext(C::Context::WithTimeout(5s), "tcp", origin.Addr()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
}

TEST(ByNameProxyDialer, ChainsThroughProxiesAndRefusesLoops) {
  net::io_context io;
  Greeter origin(io);
  TableTunnel tunnel;
  tunnel.Put(NewDirectWithOption({.Name = "exit"}));
  // "hop" reaches the origin through "exit"; the three entries after it form a loop of one and a
  // loop of two.
  tunnel.Put(std::make_shared<Chained>("hop", "exit", &tunnel));
  tunnel.Put(std::make_shared<Chained>("self", "self", &tunnel));
  tunnel.Put(std::make_shared<Chained>("ping", "pong", &tunnel));
  tunnel.Put(std::make_shared<Chained>("pong", "ping", &tunnel));

  C::Metadata md;
  md.NetWork = C::NetWork::kTCP;
  ASSERT_TRUE(md.SetRemoteAddress(origin.Addr()));
  auto table = tunnel.Proxies();
  auto c = run(io, table->at("hop")->DialContext(C::Context::WithTimeout(5s), md));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(run(io, readSome(*c)), "hello");
  EXPECT_EQ((*c)->Chains(), (C::Chain{"exit", "hop"}));
  (*c)->Close();

  // The path begins with the name the dialer was asked for, not with the proxy that was dialed.
  // Dialing "ping" makes its dialer look up "pong", so the text starts there.
  struct Case {
    const char* proxy;
    const char* want;
  } cases[] = {
      {"self", "dialer-proxy loop: self -> self"},
      {"ping", "dialer-proxy loop: pong -> ping -> pong"},
  };
  for (const auto& k : cases) {
    auto r = run(io, table->at(k.proxy)->DialContext(C::Context::WithTimeout(5s), md));
    ASSERT_FALSE(r) << k.proxy;
    EXPECT_EQ(r.error().Text(), k.want);
  }
  // Only the dial through "hop" arrived; both loops were refused before a socket was opened.
  EXPECT_EQ(origin.Accepted, 1);
}

TEST(ProxyDialer, DatagramsThroughAProxy) {
  net::io_context io;
  udp::socket echo(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // Sends each datagram back to its sender until receiving fails.
        char buf[2048];
        for (;;) {
          udp::endpoint from;
          auto [ec, n] = co_await echo.async_receive_from(net::buffer(buf), from, kTuple);
          if (ec) co_return;
          co_await echo.async_send_to(net::buffer(buf, n), from, kTuple);
        }
      },
      net::detached);
  std::string addr = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
  statistic::Manager manager;
  ProxyDialer d(NewDirect(), true, &manager);

  auto c = run(io, d.DialContext(C::Context::WithTimeout(5s), "udp", addr));
  ASSERT_TRUE(c) << c.error().Text();
  // Although the caller holds the bound wrapper, one tracker is registered for the association
  // inside it.
  EXPECT_EQ(manager.Count(), 1u);
  auto w = run(io, (*c)->Write(net::buffer("ping", 4)));
  EXPECT_FALSE(w.Ec);
  EXPECT_EQ(run(io, readSome(*c)), "ping");
  (*c)->Close();
  EXPECT_EQ(manager.Count(), 0u);

  // The network name is refused before the proxy is asked, so the destination given here is never
  // used.
  auto pc = run(io, d.ListenPacket(C::Context::WithTimeout(5s), "tcp", "",
                                   AddrPort{IpAddr::V4(127, 0, 0, 1), 53}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Text(), "proxyDialer only support udp network, but got: tcp");
  pc = run(io, d.ListenPacket(C::Context::WithTimeout(5s), "udp", "",
                              AddrPort{IpAddr::V4(127, 0, 0, 1), echo.local_endpoint().port()}));
  ASSERT_TRUE(pc) << pc.error().Text();
  (*pc)->Close();

  SystemDialer sys({});
  // An unknown network fails before the address is even split, so the valid address plays no part.
  auto bad = run(io, sys.DialContext(C::Context::WithTimeout(5s), "sctp", addr));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalided network stack");
  echo.close();
}

}  // namespace
}  // namespace korvel::outbound
