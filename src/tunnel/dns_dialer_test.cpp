// The DNS dialer through real loopback sockets: a TCP echo origin and a UDP echo socket play
// the name server, a fake resolver names it, the tunnel's own table and rules pick the way.
#include "tunnel/dns_dialer.hpp"

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/outbound.hpp"
#include "adapter/proxy/proxy.hpp"
#include "common/format.hpp"
#include "log/log.hpp"
#include "tunnel/match_all_rule_testing.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::tunnel {
namespace {
namespace C = constant;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
// Completions return the error as a value instead of throwing, so the echo loops can end with a
// plain check of ec.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using testing::AllRule;

// Knows one name; counts the questions so a test sees which resolver answered.
class FakeResolver final : public resolver::Resolver {
 public:
  net::awaitable<Result<std::vector<IpAddr>>> LookupIP(const C::Context&, std::string host,
                                                       resolver::Family) override {
    // An address literal is answered without being counted, so asked counts real names only.
    if (auto ip = IpAddr::Parse(host)) co_return std::vector<IpAddr>{*ip};
    ++asked;
    if (host == "ns.test") co_return std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1)};
    co_return Fail(resolver::kErrIPNotFound);
  }
  std::string Name() const override { return "fake"; }
  // Atomic because lookups run on the io threads while the test thread reads the count.
  std::atomic<int> asked{0};
};

// An outbound that can only dial streams (dials go straight to the destination).
class TCPOnly final : public outbound::Base {
 public:
  // Nothing is overridden: UDP support stays as Base reports it for these options, and
  // ExplicitAdapterRules relies on that being a refusal.
  TCPOnly() : Base(outbound::BaseOption{.Name = "tcp-only", .Type = C::AdapterType::Http}) {}
};

// Declaration order matters: members are destroyed in reverse, so the sockets, tunnel and guard go
// before io, and the tunnel goes before the manager it refers to.
struct DNSDialerTest : ::testing::Test {
  net::io_context io{2};
  // Keeps io.run() from returning while no operation is pending.
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  statistic::Manager manager;
  std::unique_ptr<TunnelImpl> tunnel;
  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>();
  // Port 0 lets the system choose a free port, which tcpPort reads back; the UDP socket does the
  // same.
  tcp::acceptor origin{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  udp::socket echo{io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  log::SubscriptionPtr logs;

  void SetUp() override {
    tunnel = std::make_unique<TunnelImpl>(io.get_executor(), manager);
    tunnel->OnRunning();
    // One catch-all rule sends everything to DIRECT, so a test that ends at another outbound
    // proves the rules were bypassed.
    tunnel->UpdateRules({std::make_shared<AllRule>("DIRECT")}, {});
    // Subscribed before the first dial, so that no line the tests wait for is missed.
    logs = *log::Subscribe();
    net::co_spawn(io, serveTCP(), net::detached);
    net::co_spawn(io, serveUDP(), net::detached);
    // The threads start last: the echo coroutines are only queued until run is called, so setup
    // does not race with them.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    log::UnSubscribe(logs);
    manager.CloseAllConnections();
    net::post(io, [this] {
      boost::system::error_code e;
      origin.close(e);
      echo.close(e);
    });
    guard.reset();
    // Makes run return even with operations pending, so the joins below do not wait for a
    // connection that is still open.
    io.stop();
    for (auto& t : threads) t.join();
  }

  uint16_t tcpPort() const { return origin.local_endpoint().port(); }
  uint16_t udpPort() const { return echo.local_endpoint().port(); }

  // Echoes every connection until its end.
  net::awaitable<void> serveTCP() {
    for (;;) {
      auto [ec, s] = co_await origin.async_accept(kTuple);
      if (ec) co_return;
      // Each connection has its own coroutine, so an open one does not hold up the next accept.
      // The socket is a parameter rather than a capture because parameters live in the coroutine
      // frame, while captures would die with the temporary lambda.
      net::co_spawn(
          io,
          [](tcp::socket sock) -> net::awaitable<void> {
            char buf[512];
            for (;;) {
              auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), kTuple);
              if (rec) co_return;
              auto [wec, w] = co_await net::async_write(sock, net::buffer(buf, n), kTuple);
              if (wec) co_return;
            }
          }(std::move(s)),
          net::detached);
    }
  }
  // One loop serves all senders, as each datagram carries the address to answer to.
  net::awaitable<void> serveUDP() {
    char buf[512];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await echo.async_receive_from(net::buffer(buf), from, kTuple);
      if (ec) co_return;
      co_await echo.async_send_to(net::buffer(buf, n), from, kTuple);
    }
  }

  // Runs a coroutine on a strand of its own and waits for it (bounded).
  template <typename F>
  auto run(F f) {
    // Two threads run io, so the strand keeps the coroutine and the connection it opens
    // serialized. The lambda f must outlive its coroutine, which reaches its captures through it;
    // blocking here until the result arrives ensures that.
    auto fut = net::co_spawn(net::make_strand(io), f(), net::use_future);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return fut.get();
  }

  // The fake resolver is passed to each dialer, so its count shows whether a name was looked up
  // through it.
  std::shared_ptr<DNSDialer> dialer(std::string name, C::ProxyAdapterPtr adapter = nullptr) {
    return NewDNSDialer(*tunnel, fake, std::move(adapter), std::move(name));
  }

  // The first log line containing `part`, within a deadline.
  std::optional<std::string> awaitLog(const std::string& part) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      // Short waits let the deadline be checked even when nothing is logged. Lines that do not
      // match are consumed, so a later call cannot find them.
      auto ev = logs->ReceiveFor(std::chrono::milliseconds(100));
      if (ev && ev->Payload.find(part) != std::string::npos) return ev->Payload;
    }
    return std::nullopt;
  }

  // The one listed connection (fails the test when there is not exactly one).
  statistic::TrackerPtr onlyTracker() {
    std::vector<statistic::TrackerPtr> all;
    manager.Range([&](const statistic::TrackerPtr& t) {
      all.push_back(t);
      return true;
    });
    EXPECT_EQ(all.size(), 1u);
    // Null when nothing is listed, so the caller's ASSERT_TRUE stops the test before it
    // dereferences.
    return all.empty() ? nullptr : all.front();
  }
};

// One stream round trip: what came back.
net::awaitable<std::string> echoOnce(C::Conn& c, std::string_view msg) {
  // A failure returns as text with a "write: " or "read: " prefix, so it differs from the expected
  // echo and names the step that failed.
  auto w = co_await c.Write(net::buffer(msg.data(), msg.size()));
  if (w.Ec) co_return "write: " + w.Ec.message();
  // Larger than the messages sent here, the longest being 11 bytes, and cut to the received length
  // afterwards.
  std::string got(64, '\0');
  auto r = co_await c.ReadSome(net::buffer(got));
  if (r.Ec) co_return "read: " + r.Ec.message();
  got.resize(r.N);
  co_return got;
}

TEST_F(DNSDialerTest, RulesPickDirectTrackedOutsideTheTotals) {
  auto d = dialer("RULES");
  struct Out {
    std::string Echo;
    std::string Err;
    C::ConnPtr Conn;
  };
  // A host name: resolved by the dialer's own resolver before the rules see the record.
  auto out = run([&]() -> net::awaitable<Out> {
    auto c = co_await d->DialContext(C::Context::WithTimeout(std::chrono::seconds(5)), "tcp",
                                     Sprintf("ns.test:%d", tcpPort()));
    if (!c) co_return Out{"", c.error().Text(), nullptr};
    auto e = co_await echoOnce(**c, "query-bytes");
    // The connection is handed out still open, because closing it would remove the tracker
    // examined below.
    co_return Out{e, "", *c};
  });
  ASSERT_EQ(out.Err, "");
  EXPECT_EQ(out.Echo, "query-bytes");
  // Routing resolves the name; the later address step in DialContext finds DstIP set and does not
  // ask again.
  EXPECT_EQ(fake->asked.load(), 1);

  auto t = onlyTracker();
  ASSERT_TRUE(t);
  const auto& info = t->Info();
  EXPECT_EQ(info.Metadata->Type, C::Type::kINNER);
  EXPECT_EQ(info.Metadata->DstIP, IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(info.Rule, "Match");
  EXPECT_EQ(info.Chain, C::Chain{"DIRECT"});
  // "query-bytes" is 11 bytes, sent once and echoed once.
  EXPECT_EQ(info.UploadTotal.load(), 11);
  EXPECT_EQ(info.DownloadTotal.load(), 11);
  // The connection counts its own bytes, but an Inner one must leave the manager's totals at zero.
  auto total = manager.Total();
  EXPECT_EQ(total.Up, 0);
  EXPECT_EQ(total.Down, 0);
  auto line = awaitLog("[TCP] korvel --> ");
  ASSERT_TRUE(line);
  // DIRECT works on addresses: it was handed the resolved one, not the name.
  EXPECT_NE(line->find(Sprintf("127.0.0.1:%d match Match using DIRECT", tcpPort())),
            std::string::npos)
      << *line;

  // Closing the connection takes its tracker off the manager's list.
  out.Conn->Close();
  EXPECT_EQ(manager.Count(), 0u);
}

TEST_F(DNSDialerTest, NamedProxyIsUsedAsSpecialProxy) {
  // Rules would say DIRECT; the name wins and bypasses them.
  auto d = dialer("REJECT");
  auto out = run([&]() -> net::awaitable<std::string> {
    // The dial itself succeeds, so the refusal shows in the first write or read and not as a
    // "dial: " error.
    auto c = co_await d->DialContext(C::Context::WithTimeout(std::chrono::seconds(5)), "tcp",
                                     Sprintf("127.0.0.1:%d", tcpPort()));
    if (!c) co_return "dial: " + c.error().Text();
    co_return co_await echoOnce(**c, "x");
  });
  // REJECT ends the stream at once.
  EXPECT_TRUE(out.rfind("read: ", 0) == 0 || out.rfind("write: ", 0) == 0) << out;
  auto t = onlyTracker();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Info().Metadata->SpecialProxy, "REJECT");
  // A route found by name carries no rule, which also leaves the "match" part out of the log line
  // below.
  EXPECT_EQ(t->Info().Rule, "");
  auto line = awaitLog("[TCP] korvel --> ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(Sprintf("127.0.0.1:%d using REJECT", tcpPort())), std::string::npos)
      << *line;
}

TEST_F(DNSDialerTest, UnknownNameIsAnInterfaceForADirectDial) {
  // Not in the proxy table: bound to an interface of that name, which does not exist. The
  // bind fails before anything is sent, so the documentation address is never contacted.
  auto d = dialer("no-such-if0");
  // Three calls cover the direct paths: a stream, a fixed datagram connection and an open
  // association. Each must use the interface name.
  auto errs = run([&]() -> net::awaitable<std::vector<std::string>> {
    auto ctx = C::Context::WithTimeout(std::chrono::seconds(5));
    std::vector<std::string> out;
    auto c = co_await d->DialContext(ctx, "tcp", "192.0.2.1:53");
    out.push_back(c ? "connected" : c.error().Text());
    auto u = co_await d->DialContext(ctx, "udp", "192.0.2.1:53");
    out.push_back(u ? "connected" : u.error().Text());
    auto p = co_await d->ListenPacket(ctx, "udp", "192.0.2.1:53");
    out.push_back(p ? "connected" : p.error().Text());
    co_return out;
  });
  for (const auto& e : errs) {
    EXPECT_NE(e.find("bind4"), std::string::npos) << e;
    // The system's text for a missing device shows that the bind failed, rather than the
    // connection timing out.
    EXPECT_NE(e.find("No such device"), std::string::npos) << e;
  }
  EXPECT_EQ(manager.Count(), 0u);  // direct dials are not tracked
}

TEST_F(DNSDialerTest, DatagramsThroughRulesAndThroughANamedProxy) {
  // Both names end at DIRECT by different branches of route: "RULES" through rule matching,
  // "DIRECT" through the proxy table.
  for (std::string name : {"RULES", "DIRECT"}) {
    SCOPED_TRACE(name);
    auto d = dialer(name);
    struct Out {
      std::string Echo, Packet;
      C::ConnPtr Conn;
      C::PacketConnPtr PC;
    };
    auto out = run([&]() -> net::awaitable<Out> {
      Out o;
      auto ctx = C::Context::WithTimeout(std::chrono::seconds(5));
      // The name is resolved by the dialer's resolver before anything else.
      auto c = co_await d->DialContext(ctx, "udp", Sprintf("ns.test:%d", udpPort()));
      if (!c) {
        o.Echo = "dial: " + c.error().Text();
        co_return o;
      }
      o.Conn = *c;
      // The datagram connection has the stream interface: a write goes to the fixed endpoint as
      // one datagram, and a read returns its echo.
      o.Echo = co_await echoOnce(**c, "dgram-one");
      // Opens a second association, separate from the one behind Conn, so two trackers are listed.
      auto p = co_await d->ListenPacket(ctx, "udp", Sprintf("ns.test:%d", udpPort()));
      if (!p) {
        o.Packet = "listen: " + p.error().Text();
        co_return o;
      }
      o.PC = *p;
      // Unlike the fixed connection, the association needs a destination with each write.
      udp::endpoint to(net::ip::make_address("127.0.0.1"), udpPort());
      std::string msg = "dgram-two";
      co_await (*p)->WriteTo(net::buffer(msg), to);
      std::string got(64, '\0');
      auto r = co_await (*p)->ReadFrom(net::buffer(got));
      got.resize(r.N);
      o.Packet = r.Ec ? "read: " + r.Ec.message() : got;
      co_return o;
    });
    EXPECT_EQ(out.Echo, "dgram-one");
    EXPECT_EQ(out.Packet, "dgram-two");
    int64_t up = 0;
    size_t n = 0;
    manager.Range([&](const statistic::TrackerPtr& t) {
      ++n;
      EXPECT_EQ(t->Info().Metadata->NetWork, C::NetWork::kUDP);
      up += t->Info().UploadTotal.load();
      return true;
    });
    EXPECT_EQ(n, 2u);
    // "dgram-one" and "dgram-two" are 9 bytes each, so the two trackers add up to 18.
    EXPECT_EQ(up, 18);
    EXPECT_EQ(manager.Total().Up, 0);
    EXPECT_EQ(manager.Total().Down, 0);
    EXPECT_TRUE(awaitLog("[UDP] korvel --> "));
    // Both are closed before the next name runs; trackers left over would raise its count above 2.
    if (out.Conn) out.Conn->Close();
    if (out.PC) out.PC->Close();
    EXPECT_EQ(manager.Count(), 0u);
  }
}

TEST_F(DNSDialerTest, ExplicitAdapterRules) {
  // Without UDP: refused before anything is opened.
  auto noUDP = dialer("", std::make_shared<TCPOnly>());
  // An outbound on addresses gets the address: the name is resolved here and dropped.
  auto l3 = dialer("", outbound::NewDirect());
  struct Out {
    std::string UDPErr, ListenErr, L3Echo, UnknownErr;
    C::ConnPtr Conn;
  };
  auto out = run([&]() -> net::awaitable<Out> {
    Out o;
    auto ctx = C::Context::WithTimeout(std::chrono::seconds(5));
    // DialContext and ListenPacket both reach the UDP check in listenThrough, hence the same error
    // text twice.
    auto u = co_await noUDP->DialContext(ctx, "udp", Sprintf("127.0.0.1:%d", udpPort()));
    o.UDPErr = u ? "ok" : u.error().Text();
    auto p = co_await noUDP->ListenPacket(ctx, "udp", Sprintf("127.0.0.1:%d", udpPort()));
    o.ListenErr = p ? "ok" : p.error().Text();
    auto c = co_await l3->DialContext(ctx, "tcp", Sprintf("ns.test:%d", tcpPort()));
    if (c) {
      o.Conn = *c;
      o.L3Echo = co_await echoOnce(**c, "abc");
    } else {
      o.L3Echo = c.error().Text();
    }
    // The lookup fails before the outbound is dialed, so this attempt adds no tracker and
    // onlyTracker still finds the one from the good dial.
    auto bad = co_await l3->DialContext(ctx, "tcp", "unknown.test:53");
    o.UnknownErr = bad ? "ok" : bad.error().Text();
    co_return o;
  });
  EXPECT_EQ(out.UDPErr, "proxy adapter [tcp-only] UDP is not supported");
  EXPECT_EQ(out.ListenErr, "proxy adapter [tcp-only] UDP is not supported");
  EXPECT_EQ(out.L3Echo, "abc");
  EXPECT_NE(out.UnknownErr.find("couldn't find ip"), std::string::npos) << out.UnknownErr;
  auto t = onlyTracker();
  ASSERT_TRUE(t);
  // The name was replaced by its address before the outbound saw the record, and the tracker
  // shares that record.
  EXPECT_EQ(t->Info().Metadata->Host, "");
  EXPECT_EQ(t->Info().Metadata->DstIP, IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(manager.Total().Up, 0);
}

TEST_F(DNSDialerTest, AddressErrorsAndPlainDirect) {
  auto d = dialer("");
  auto out = run([&]() -> net::awaitable<std::vector<std::string>> {
    auto ctx = C::Context::WithTimeout(std::chrono::seconds(5));
    std::vector<std::string> o;
    // No port can be split off, so the record cannot be built and the dial ends before routing.
    auto bad = co_await d->DialContext(ctx, "tcp", "no-port");
    o.push_back(bad ? "ok" : "err");
    // The unclosed bracket makes the same parsing step fail on the datagram side.
    auto badUDP = co_await d->ListenPacket(ctx, "udp", "[::1");
    o.push_back(badUDP ? "ok" : "err");
    // No name, no adapter: a direct dial with the dialer's resolver, not tracked.
    auto c = co_await d->DialContext(ctx, "tcp", Sprintf("ns.test:%d", tcpPort()));
    if (!c) {
      o.push_back(c.error().Text());
      co_return o;
    }
    o.push_back(co_await echoOnce(**c, "plain"));
    co_return o;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"err", "err", "plain"}));
  // The two bad addresses failed before any lookup; the one question comes from the direct dialer,
  // which received the stream's name unresolved.
  EXPECT_EQ(fake->asked.load(), 1);
  EXPECT_EQ(manager.Count(), 0u);
}

}  // namespace
}  // namespace korvel::tunnel
