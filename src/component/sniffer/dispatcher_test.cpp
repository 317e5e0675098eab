/*
 * Checks the choice of what to sniff, the changes a name makes to the metadata, and both sniffing
 * paths end to end. The decision tests call the dispatcher directly. The TCP tests use Loopback,
 * whose io_context runs on its own thread while the test body writes to the client socket and
 * waits on futures; the QUIC test runs DoSniff on a strand there and feeds datagrams from outside
 * it. Several time bounds depend on the dispatcher's one second peek and three second QUIC limits.
 */
#include "component/sniffer/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "adapter/outbound/conn.hpp"
#include "component/sniffer/hello_builder_testing.hpp"
#include "component/sniffer/testdata.hpp"

namespace korvel::sniffer {
namespace {

namespace net = boost::asio;
using constant::Metadata;

// Compares plain text with no regard for label borders, so the suffix forced.example matches
// notforced.example as well as a.forced.example.
struct SuffixMatcher : constant::DomainMatcher {
  explicit SuffixMatcher(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view h) const override {
    return h.size() >= suffix.size() && h.substr(h.size() - suffix.size()) == suffix;
  }
  std::string suffix;
};
struct AddrMatcher : constant::IPMatcher {
  explicit AddrMatcher(IpAddr a) : addr(a) {}
  bool MatchIP(const IpAddr& ip) const override { return ip == addr; }
  IpAddr addr;
};

// Configures QUIC too. The empty port lists make New fill in 443 for TLS and QUIC and 80 for HTTP,
// which the port checks in the tests rely on.
Config tlsAndHttp(bool overrideDest = true) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.ForceDnsMapping = true;
  c.Sniffers[Type::TLS] = {overrideDest, {}};
  c.Sniffers[Type::HTTP] = {overrideDest, {}};
  c.Sniffers[Type::QUIC] = {overrideDest, {}};
  return c;
}

// Host is left empty, so with ParsePureIp on this record qualifies for sniffing until a test names
// it or uses a skipped address.
Metadata ipRecord(uint16_t port = 443) {
  Metadata m;
  m.SrcIP = IpAddr::V4(127, 0, 0, 1);
  m.SrcPort = 40000;
  m.DstIP = IpAddr::V4(93, 184, 216, 34);
  m.DstPort = port;
  return m;
}

TEST(SniffDispatcher, ChoosesWhatToSniff) {
  Config c = tlsAndHttp();
  c.SkipDstAddress.push_back(std::make_shared<AddrMatcher>(IpAddr::V4(10, 0, 0, 1)));
  c.SkipSrcAddress.push_back(std::make_shared<AddrMatcher>(IpAddr::V4(10, 0, 0, 2)));
  c.ForceDomain.push_back(std::make_shared<SuffixMatcher>("forced.example"));
  auto d = Dispatcher::New(c);
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    // Takes the config as well as the record, as some cases turn a setting off; a plain function
    // pointer is enough because the lambdas capture nothing.
    void (*edit)(Metadata&, Config&);
    bool want;
  };
  const Case cases[] = {
      {"address only", [](Metadata&, Config&) {}, true},
      {"address only, pure ip off", [](Metadata&, Config& c) { c.ParsePureIp = false; }, false},
      {"skipped destination", [](Metadata& m, Config&) { m.DstIP = IpAddr::V4(10, 0, 0, 1); },
       false},
      {"skipped source", [](Metadata& m, Config&) { m.SrcIP = IpAddr::V4(10, 0, 0, 2); }, false},
      {"named", [](Metadata& m, Config&) { m.Host = "plain.example"; }, false},
      {"named, forced", [](Metadata& m, Config&) { m.Host = "a.forced.example"; }, true},
      {"mapped", [](Metadata& m, Config&) {
         m.Host = "plain.example";
         m.DNSMode = constant::DNSMode::kMapping;
       }, true},
      {"mapped, not forced", [](Metadata& m, Config& c) {
         m.Host = "plain.example";
         m.DNSMode = constant::DNSMode::kMapping;
         c.ForceDnsMapping = false;
       }, false},
  };
  for (const auto& cs : cases) {
    Metadata m = ipRecord();
    Config cc = c;
    cs.edit(m, cc);
    auto dd = Dispatcher::New(cc);
    ASSERT_TRUE(dd);
    EXPECT_EQ((*dd)->ShouldOverride(m), cs.want) << cs.name;
  }
}

TEST(SniffDispatcher, AppliesANameWithAndWithoutOverride) {
  Config c = tlsAndHttp();
  c.SkipDomain.push_back(std::make_shared<SuffixMatcher>("skip.example"));
  auto d = *Dispatcher::New(c);
  Metadata m = ipRecord();
  m.DNSMode = constant::DNSMode::kMapping;
  EXPECT_TRUE(d->Apply(m, "www.example.com", false));
  EXPECT_EQ(m.SniffHost, "www.example.com");
  EXPECT_EQ(m.RuleHost(), "www.example.com");
  EXPECT_TRUE(m.Host.empty());
  EXPECT_TRUE(m.DstIP.IsValid());  // still dialled at the address asked for
  EXPECT_EQ(m.DNSMode, constant::DNSMode::kNormal);

  Metadata o = ipRecord();
  EXPECT_TRUE(d->Apply(o, "www.example.com", true));
  EXPECT_EQ(o.Host, "www.example.com");
  EXPECT_FALSE(o.DstIP.IsValid());

  // The first three fail the domain name check and the last one matches SkipDomain; a refused name
  // must leave the record's name and address alone.
  for (auto bad : {".", "a..b", "1.2.3.4", "x.skip.example"}) {
    Metadata b = ipRecord();
    EXPECT_FALSE(d->Apply(b, bad, true)) << bad;
    EXPECT_TRUE(b.SniffHost.empty() && b.DstIP.IsValid()) << bad;
  }
}

TEST(SniffDispatcher, RefusesTypesItHasNoSnifferFor) {
  Config c;
  c.Sniffers[static_cast<Type>(7)] = {};
  auto d = Dispatcher::New(c);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().SameAs(kErrUnsupportedSniffer));
}

// A loopback connection: the accepted end as the tunnel sees it (a SocketConn on a strand)
// and the client's end.
class Loopback {
 public:
  // io_ and guard_ are declared before th_ and so are built first; the guard keeps run() from
  // returning while there is no work yet.
  Loopback() : guard_(net::make_work_guard(io_)), th_([this] { io_.run(); }) {}
  ~Loopback() {
    guard_.reset();
    // stop() makes run() return even with handlers pending. The join must come before the members
    // are destroyed, as destroying a joinable std::thread ends the program.
    io_.stop();
    th_.join();
  }
  struct Pair {
    std::shared_ptr<outbound::SocketConn> Server;
    net::ip::tcp::socket Client;
  };
  Pair Connect() {
    net::ip::tcp::acceptor a(io_, {net::ip::make_address("127.0.0.1"), 0});
    net::ip::tcp::socket client(io_);
    client.connect(a.local_endpoint());
    // The accepted socket gets its own strand so that the sniffing coroutine runs serialised; port
    // 0 above lets the system pick a free port.
    net::ip::tcp::socket server(net::make_strand(io_));
    a.accept(server);
    return Pair{std::make_shared<outbound::SocketConn>(std::move(server)), std::move(client)};
  }
  // TCPSniff on the connection's strand; the outcome.
  std::future<bool> Sniff(const Dispatcher& d, std::shared_ptr<outbound::SocketConn> conn,
                          Metadata& m) {
    // The captured pointer keeps conn alive, but d and m are references: the caller must wait for
    // the future before either goes away.
    return net::co_spawn(
        conn->GetExecutor(),
        [&d, conn, &m]() -> net::awaitable<bool> { co_return co_await d.TCPSniff(*conn, m); },
        net::use_future);
  }
  net::io_context& Io() { return io_; }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread th_;
};

TEST(SniffDispatcher, SniffsAConnectionWithoutTakingItsBytes) {
  auto d = *Dispatcher::New(tlsAndHttp());
  Loopback lo;
  auto [server, client] = lo.Connect();
  Bytes hello(testdata::kCurlClientHello);
  // The hello comes in two pieces, the second once the sniffer waits for it.
  net::write(client, net::buffer(hello.data(), 200));
  Metadata m = ipRecord();
  auto done = lo.Sniff(*d, server, m);
  // The first piece satisfies the one byte peek, then the sniffer asks for the rest and waits; 100
  // ms is well inside its one second, so the future must still be pending.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  net::write(client, net::buffer(hello.data() + 200, hello.size() - 200));
  ASSERT_TRUE(done.get());
  EXPECT_EQ(m.Host, "www.example.com");
  EXPECT_EQ(m.SniffHost, "www.example.com");
  // Nothing was taken: the socket is still spliceable and its reader gets every byte.
  EXPECT_NE(server->NativeSocket(), nullptr);
  std::vector<uint8_t> got(hello.size());
  size_t n = net::read(*server->NativeSocket(), net::buffer(got));
  EXPECT_EQ(n, hello.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), hello.begin()));
}

TEST(SniffDispatcher, HttpWithOverrideOffOnlyNamesTheRuleHost) {
  auto d = *Dispatcher::New(tlsAndHttp(false));
  Loopback lo;
  auto [server, client] = lo.Connect();
  std::string req = "GET / HTTP/1.1\r\nHost: web.example:80\r\n\r\n";
  net::write(client, net::buffer(req));
  Metadata m = ipRecord(80);
  ASSERT_TRUE(lo.Sniff(*d, server, m).get());
  EXPECT_EQ(m.SniffHost, "web.example");
  EXPECT_TRUE(m.Host.empty());
  EXPECT_TRUE(m.DstIP.IsValid());
  // A port no sniffer is configured for is not looked at.
  Metadata other = ipRecord(8080);
  // Same connection, with the request still unread: only the record differs, and its port makes
  // the call return before any peek.
  EXPECT_FALSE(lo.Sniff(*d, server, other).get());
}

// A server-first protocol on a sniffed port: each connection waits the one second, keeps
// running (it is dispatched by its address) and counts two failures; three of them make the
// destination skipped.
TEST(SniffDispatcher, SilentClientsAreServedAndTheirDestinationSkipped) {
  auto d = *Dispatcher::New(tlsAndHttp());
  Loopback lo;
  std::vector<Loopback::Pair> conns;
  // Run side by side, the three waits take about one second in total. Each sniff holds a reference
  // to its own record, so the vector must not be resized meanwhile.
  std::vector<Metadata> records(3, ipRecord());
  std::vector<std::future<bool>> outcomes;
  for (int i = 0; i < 3; ++i) conns.push_back(lo.Connect());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) outcomes.push_back(lo.Sniff(*d, conns[i].Server, records[i]));
  for (auto& o : outcomes) EXPECT_FALSE(o.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  const std::string dest = ipRecord().RemoteAddress();
  // Each timeout is counted once in sniffDomain and once in TCPSniff, so 3 x 2 = 6, the first
  // value above the limit of 5.
  EXPECT_EQ(d->Failures(dest), 6);
  // Still open: the server's first bytes reach the client.
  net::write(*conns[0].Server->NativeSocket(), net::buffer("220 hello\r\n", 11));
  char buf[11];
  EXPECT_EQ(net::read(conns[0].Client, net::buffer(buf)), 11u);
  // The fourth is not sniffed at all: no wait.
  auto c4 = lo.Connect();
  Metadata m = ipRecord();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lo.Sniff(*d, c4.Server, m).get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // A forced domain is sniffed regardless, and a success clears the count.
  Config c = tlsAndHttp();
  c.ForceDomain.push_back(std::make_shared<SuffixMatcher>("forced.example"));
  auto forced = *Dispatcher::New(c);
  auto c5 = lo.Connect();
  net::write(c5.Client, net::buffer(testdata::kCurlClientHello));
  Metadata f = ipRecord();
  f.Host = "x.forced.example";
  // The record has a host and is sniffed because ForceDomain matches; this dispatcher has a skip
  // cache of its own, without the failures counted above.
  EXPECT_TRUE(lo.Sniff(*forced, c5.Server, f).get());
  EXPECT_EQ(f.Host, "www.example.com");
}

TEST(SniffDispatcher, QuicSessionsWaitForTheInspection) {
  auto d = *Dispatcher::New(tlsAndHttp());
  Metadata m = ipRecord();
  m.NetWork = constant::NetWork::kUDP;
  auto sniff = d->UDPSniff(m);
  ASSERT_NE(sniff, nullptr);
  Metadata named = m;
  named.Host = "a.example";
  EXPECT_EQ(d->UDPSniff(named), nullptr);  // not to be sniffed
  Metadata other = m;
  other.DstPort = 53;
  EXPECT_EQ(d->UDPSniff(other), nullptr);  // no sniffer for the port

  Loopback lo;
  auto strand = net::make_strand(lo.Io());
  auto start = std::chrono::steady_clock::now();
  auto done = net::co_spawn(
      strand, [&]() -> net::awaitable<Status> { co_return co_await d->DoSniff(*sniff, m); },
      net::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Inspect runs on a thread outside the strand, so the result has to reach the waiting task
  // through the cancel that wake posts.
  std::thread worker([&] { sniff->Inspect(Bytes(testdata::kRfc9001ClientInitial)); });
  worker.join();
  ASSERT_TRUE(done.get());
  // Below the three second limit, so the wait was ended by the result and not by its timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_FALSE(m.DstIP.IsValid());

  // Not QUIC: the outcome is known at once and nothing changes.
  auto junk = d->UDPSniff(ipRecord());
  // The first byte, 0x01, has the long header bit clear, so Feed fails at once and done_ is set
  // with no name; the DoSniff started afterwards returns without waiting.
  junk->Inspect(AsBytes("\x01\x02\x03"));
  Metadata j = ipRecord();
  auto f = net::co_spawn(
      strand, [&]() -> net::awaitable<Status> { co_return co_await d->DoSniff(*junk, j); },
      net::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(j.DstIP.IsValid());
}

}  // namespace
}  // namespace korvel::sniffer
