// Upstream clients against real servers: dnsmasq (UDP, TCP, truncation), unbound and kresd
// (DNS over TLS and over HTTPS, certificates made here), and small stubs for what a server
// cannot be made to do (wrong ids and questions, capturing the client-subnet option).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "adapter/proxy/tls.hpp"
#include "dns/client.hpp"
#include "dns/resolver.hpp"
#include "dns/ldns.hpp"
#include "dns/testing.hpp"
#include "dns_peers.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::dns {
namespace {

using namespace std::chrono_literals;

// The process-wide tunnel runs on this context. It is stopped and its thread joined when the
// tests end, and kept (never destroyed) for what may still hold its executor.
struct Env : ::testing::Environment {
  net::io_context* io = nullptr;
  // Keeps io->run() from returning while nothing is queued. Without it the thread started in SetUp
  // could find no work and exit before the tunnel posts any.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread thread;
  void SetUp() override {
    io = new net::io_context();
    guard.emplace(io->get_executor());
    thread = std::thread([this] { io->run(); });
    tunnel::InitDefault(io->get_executor());
  }
  void TearDown() override {
    // Dropping the guard lets run() end once work runs out, and stop() makes it end even if
    // handlers or timers are still pending. Both must come before join(), which would otherwise
    // wait on a thread that has no reason to finish.
    guard.reset();
    io->stop();
    thread.join();
  }
};
// Registered during static initialisation, because gtest wants environments added before
// RUN_ALL_TESTS. gtest takes ownership of the Env and deletes it; the io_context behind the raw
// pointer is left alone.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The client and the message are taken by value, so the coroutine frame holds a reference on both
// for as long as the exchange is suspended.
net::awaitable<Result<Msg>> exchangeOn(ClientPtr c, std::shared_ptr<Msg> m, Ctx ctx) {
  co_return co_await c->ExchangeContext(ctx, **m);
}

// One exchange on a strand, as the resolver runs them.
net::awaitable<Result<Msg>> askOn(ClientPtr c, std::shared_ptr<Msg> m,
                                  std::chrono::milliseconds limit) {
  auto ex = co_await net::this_coro::executor;
  // The deadline starts here, when the context is built, so time spent waiting for the strand
  // counts against the limit. The caller resumes on its own executor, not on the strand.
  co_return co_await net::co_spawn(net::make_strand(ex),
                                   exchangeOn(c, m, Ctx::WithTimeout(limit)), net::use_awaitable);
}

net::awaitable<Result<BatchResult>> batchOn(std::vector<ClientPtr> batch, std::shared_ptr<Msg> q) {
  auto ex = co_await net::this_coro::executor;
  // Both batch and the message behind q live in this frame, which stays alive until the co_await
  // completes, so BatchExchange may refer to them throughout.
  co_return co_await net::co_spawn(net::make_strand(ex), BatchExchange(Ctx::WithTimeout(2s), batch, **q),
                                   net::use_awaitable);
}

struct ClientsTest : ::testing::Test {
  testing::Loop loop;

  // Uses EXPECT and a null return because gtest's ASSERT macros work only in functions returning
  // void. The parser's or the constructor's error text is put into the failure message together
  // with the address.
  ClientPtr client(const std::string& addr) {
    std::vector<std::string> in{addr};
    auto ns = ParseNameServers(in, false, false);
    EXPECT_TRUE(ns) << addr << ": " << (ns ? "" : ns.error().Text());
    if (!ns) return nullptr;
    auto c = NewClient(ns->front(), ClientEnv{});
    EXPECT_TRUE(c) << addr << ": " << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  Result<Msg> ask(const ClientPtr& c, const std::string& name, uint16_t type = kTypeA,
                  std::chrono::milliseconds limit = 3000ms) {
    auto q = NewQuery(name, type);
    EXPECT_TRUE(q);
    // Held in a shared_ptr so that the lambda below can be copied and the coroutine can share the
    // message. The lambda is not itself a coroutine: its captures are copied into askOn's
    // parameters, so they need not outlive the call.
    auto m = std::make_shared<Msg>(std::move(*q));
    return loop.Run([c, m, limit] { return askOn(c, m, limit); });
  }
  // A failed result gives an empty list, so comparing it with the expected addresses fails the
  // test instead of dereferencing an error.
  static std::vector<std::string> ips(const Result<Msg>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& ip : AnswerIPs(**r)) out.push_back(ip.String());
    }
    return out;
  }
};

TEST_F(ClientsTest, PlainUDPAndTCPWithTruncation) {
  std::vector<std::string> hosts;
  // An A record takes at least 16 bytes even with its name compressed (2 name, 2 type, 2 class, 4
  // TTL, 2 length, 4 address), so 40 of them need 640 bytes before the header and question are
  // counted.
  for (int i = 1; i <= 40; ++i) hosts.push_back("10.0.1." + std::to_string(i) + " big.korvel.lan");
  korvel::testing::DnsmasqServer dm({"/small.korvel.lan/10.2.3.4"}, hosts);
  ASSERT_TRUE(dm.Ready);
  std::string at = "127.0.0.1:" + std::to_string(dm.Port);

  auto udp = client(at);
  // An address without a scheme means UDP, and Address() reports the scheme that was filled in.
  EXPECT_EQ(udp->Address(), "udp://" + at);
  auto r = ask(udp, "small.korvel.lan");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ips(r), std::vector<std::string>{"10.2.3.4"});

  auto tcp = client("tcp://" + at);
  EXPECT_EQ(tcp->Address(), "tcp://" + at);
  EXPECT_EQ(ips(ask(tcp, "small.korvel.lan")), std::vector<std::string>{"10.2.3.4"});

  // 40 addresses do not fit in 512 bytes: the truncated UDP answer is asked again over TCP.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  // The subscription is already open at this point, so the debug line written during the exchange
  // is queued for the loop below.
  log::SetLevel(log::Level::kDebug);
  auto big = ask(udp, "big.korvel.lan");
  // Put back before the assertions, since a failing ASSERT leaves the test at once and would keep
  // debug logging on for the tests after it.
  log::SetLevel(log::Level::kInfo);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(ips(big).size(), 40u);
  // A clear TC bit shows that the caller got the full TCP answer and not the cut UDP one. The
  // count of 2 below is one query for each transport.
  EXPECT_FALSE(ldns_pkt_tc(big->get()));
  EXPECT_EQ(dm.QueriesFor("big.korvel.lan"), 2);
  bool logged = false;
  while (auto ev = (*sub)->TryReceive()) {
    // Comparing find() with 0 requires the payload to begin with this text; a match further in
    // does not count.
    logged = logged || ev->Payload.find("[DNS] Truncated reply from 127.0.0.1:" +
                                        std::to_string(dm.Port) + " for big.korvel.lan.") == 0;
  }
  log::UnSubscribe(*sub);
  EXPECT_TRUE(logged);
}

TEST_F(ClientsTest, DisabledTypesNeverReachTheServer) {
  // A CNAME's target must be a name of the hosts file.
  korvel::testing::DnsmasqServer dm({"/v6.korvel.lan/2001:db8::5"}, {"10.2.3.4 v4.korvel.lan"},
                                    {"--cname=alias.korvel.lan,v4.korvel.lan"});
  ASSERT_TRUE(dm.Ready);
  std::string at = "127.0.0.1:" + std::to_string(dm.Port);
  // The options follow the '#' and belong to this client. Type 5 is CNAME and 16 is TXT; AAAA has
  // its own switch.
  auto c = client(at + "#disable-ipv6=true&disable-qtype-5=true&disable-qtype-16=true");
  for (uint16_t type : {kTypeAAAA, kTypeTXT}) {
    auto r = ask(c, "v6.korvel.lan", type);
    ASSERT_TRUE(r);
    // A disabled type gives a successful reply with no records, not an error.
    EXPECT_EQ(Rcode(**r), kRcodeSuccess);
    EXPECT_EQ(ldns_pkt_ancount(r->get()), 0);
  }
  // The server does hold an AAAA record for this name, so an empty answer together with a count of
  // 0 means that the client answered by itself.
  EXPECT_EQ(dm.QueriesFor("v6.korvel.lan", "AAAA"), 0);
  EXPECT_EQ(dm.QueriesFor("v6.korvel.lan", "TXT"), 0);
  // Asked, but the CNAME records are taken out of the answer.
  auto a = ask(c, "alias.korvel.lan");
  ASSERT_TRUE(a);
  EXPECT_EQ(ips(a), std::vector<std::string>{"10.2.3.4"});
  // The alias resolves through a CNAME to an A record; with the CNAME removed, the A record is the
  // one left.
  EXPECT_EQ(ldns_pkt_ancount(a->get()), 1);
  EXPECT_EQ(dm.QueriesFor("alias.korvel.lan"), 1);
}

// A UDP stub on loopback: each query is kept and answered by `reply`, which returns the
// datagrams to send back.
class Stub {
 public:
  using Reply = std::function<std::vector<std::vector<uint8_t>>(const ldns_pkt& q)>;
  explicit Stub(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so bind() lets the kernel choose a free one and getsockname() reads
    // it back. The socket is bound before the thread starts, so a query sent right after
    // construction waits in the socket buffer.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Stub() {
    // The order matters: the flag is set first, so that when shutdown() wakes a blocked recvfrom()
    // the loop sees it and ends. The descriptor is closed after the join, so the thread cannot
    // touch a number that has been reused.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port = 0;
  // Filled by the stub's thread and read by the test, so hold Mu for any access while the stub is
  // running.
  std::vector<Msg> Seen;
  std::mutex Mu;

 private:
  void serve() {
    std::vector<uint8_t> buf(65535);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // An error or an empty datagram goes back to the loop condition, which is also how the
      // thread leaves after shutdown().
      if (n <= 0) continue;
      auto q = Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!q) continue;
      auto out = reply_(**q);
      {
        // The query is stored before any reply is sent, so once a client has its answer Seen
        // already holds the question. It is moved from here, so reply_ has to run first.
        std::lock_guard l(Mu);
        Seen.push_back(std::move(*q));
      }
      for (const auto& d : out) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a packed reply to q with one A or AAAA record. idDelta shifts the id modulo 65536, so
// 65535 with a delta of 1 becomes 0; otherName swaps the question but keeps the type.
std::vector<uint8_t> answerFor(const ldns_pkt& q, const char* ip, int idDelta = 0,
                               const char* otherName = nullptr) {
  Msg r = Clone(q);
  if (otherName) r = std::move(*NewQuery(otherName, QType(q)));
  // Set after the possible swap, because a new query does not carry q's id. That way a reply with
  // another question differs in its question alone.
  SetId(*r, static_cast<uint16_t>(Id(q) + idDelta));
  ldns_pkt_set_qr(r.get(), true);
  PushAnswer(*r, NewAddressRR(QName(*r), *IpAddr::Parse(ip), 60));
  return *Pack(*r);
}

TEST_F(ClientsTest, UDPTakesOnlyTheReplyToItsQuestion) {
  // The two wrong replies are sent ahead of the right one, so a client that took the first
  // datagram, or gave up on a mismatch, would not return 6.6.6.3.
  Stub stub([](const ldns_pkt& q) {
    return std::vector<std::vector<uint8_t>>{
        answerFor(q, "6.6.6.1", 1),                       // another id
        answerFor(q, "6.6.6.2", 0, "other.korvel.lan"),  // another question
        answerFor(q, "6.6.6.3"),
    };
  });
  auto c = client("127.0.0.1:" + std::to_string(stub.Port));
  // The name in another letter case is the same question.
  auto r = ask(c, "Asked.Korvel.Lan");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ips(r), std::vector<std::string>{"6.6.6.3"});
  // A server that only ever answers wrongly: nothing is taken, the exchange times out.
  Stub liar([](const ldns_pkt& q) {
    return std::vector<std::vector<uint8_t>>{answerFor(q, "6.6.6.1", 7)};
  });
  auto bad = ask(client("127.0.0.1:" + std::to_string(liar.Port)), "asked.korvel.lan", kTypeA,
                 300ms);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "context deadline exceeded");
}

TEST_F(ClientsTest, ClientSubnetAsConfigured) {
  Stub stub([](const ldns_pkt& q) { return std::vector<std::vector<uint8_t>>{answerFor(q, "1.1.1.1")}; });
  std::string at = "127.0.0.1:" + std::to_string(stub.Port);
  struct Case {
    std::string params;
    bool presetInQuery;
    std::vector<uint8_t> want;  // empty: no option
  };
  // The wanted bytes are the option's payload: two bytes of address family (1 IPv4, 2 IPv6), the
  // source prefix length, the scope length, then just the address bytes the prefix covers. A /24
  // leaves 3 bytes and a /56 leaves 7. An address without a length counts as a full /32.
  const Case cases[] = {
      {"#ecs=1.2.3.0/24", false, {0, 1, 24, 0, 1, 2, 3}},
      {"#ecs=9.8.7.6", false, {0, 1, 32, 0, 9, 8, 7, 6}},
      {"#ecs=2001:db8::/56", false, {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0}},
      // A query that already carries one keeps it, unless override is set.
      {"#ecs=1.2.3.0/24", true, {0, 1, 16, 0, 10, 10}},
      {"#ecs=1.2.3.0/24&ecs-override=true", true, {0, 1, 24, 0, 1, 2, 3}},
      {"#ecs=not-a-prefix", false, {}},
  };
  for (const auto& c : cases) {
    // The subnet setting belongs to the client, so each case needs a new one. The unparsable value
    // in the last case still yields a working client, which sends no option.
    auto cl = client(at + c.params);
    auto q = std::make_shared<Msg>(std::move(*NewQuery("ecs.korvel.lan", kTypeA)));
    if (c.presetInQuery) SetClientSubnet(**q, *Prefix::Parse("10.10.0.0/16"), false);
    auto r = loop.Run([cl, q] { return askOn(cl, q, 2000ms); });
    ASSERT_TRUE(r) << c.params;
    std::lock_guard l(stub.Mu);
    auto seen = ClientSubnet(*stub.Seen.back());
    if (c.want.empty()) {
      EXPECT_FALSE(seen) << c.params;
    } else {
      ASSERT_TRUE(seen) << c.params;
      EXPECT_EQ(*seen, c.want) << c.params;
    }
  }
}

TEST_F(ClientsTest, EncryptedUpstreams) {
  korvel::testing::UnboundOptions uo;
  uo.LocalData = {"enc.korvel.lan. 60 IN A 10.7.7.7"};
  korvel::testing::Unbound ub(uo);
  ASSERT_TRUE(ub.Ready);
  uo.NoTLSForHTTP = true;
  korvel::testing::Unbound plainHTTP(uo);
  ASSERT_TRUE(plainHTTP.Ready);
  korvel::testing::Kresd kr(std::vector<std::pair<std::string, std::string>>{{"enc.korvel.lan", "10.7.7.7"}});
  ASSERT_TRUE(kr.Ready);
  // The same options object is reused for three servers, so the flag set for the plain HTTP one
  // must be cleared before this one, which is asked over TLS.
  uo.NoTLSForHTTP = false;
  uo.WithIPInCert = false;
  korvel::testing::Unbound nameOnly(uo);
  ASSERT_TRUE(nameOnly.Ready);

  auto port = [](uint16_t p) { return std::to_string(p); };
  struct Case {
    std::string addr;
    std::string trust;  // the authority to trust ("" = none)
    bool ok;
  };
  std::vector<Case> cases;
  // Four encrypted endpoints with three cases each, plus the two added below, make 14 cases. The
  // same unbound or kresd authority serves both of that server's endpoints.
  for (auto [scheme, p, ca] :
       {std::tuple{"tls://127.0.0.1:", ub.TLSPort, ub.cert.CaPem()},
        std::tuple{"https://127.0.0.1:", ub.HTTPSPort, ub.cert.CaPem()},
        std::tuple{"tls://127.0.0.1:", kr.TLSPort, kr.cert.CaPem()},
        std::tuple{"https://127.0.0.1:", kr.DoHPort, kr.cert.CaPem()}}) {
    std::string base = scheme + port(p) + (std::string(scheme) == "https://127.0.0.1:" ? "/dns-query" : "");
    cases.push_back({base + "#skip-cert-verify=true", "", true});  // untrusted, not checked
    cases.push_back({base, "", false});                              // untrusted
    cases.push_back({base, ca, true});                               // trusted, IP in the SAN
  }
  // Trusted, but the certificate names no IP address: an IP-literal host fails.
  cases.push_back({"tls://127.0.0.1:" + port(nameOnly.TLSPort), nameOnly.cert.CaPem(), false});
  // DNS over HTTPS without TLS (HTTP/2 directly).
  cases.push_back({"http://127.0.0.1:" + port(plainHTTP.HTTPSPort) + "/dns-query", "", true});

  for (const auto& c : cases) {
    // Trust is set outside the client, so it is cleared for each case; an authority left from an
    // earlier one could make an "untrusted" case succeed. It is set up before the client is
    // created.
    adapter::ResetCustomTrustStore();
    if (!c.trust.empty()) {
      ASSERT_TRUE(adapter::AddCustomTrustCert(c.trust));
    }
    auto cl = client(c.addr);
    auto r = ask(cl, "enc.korvel.lan");
    if (c.ok) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().Text();
      EXPECT_EQ(ips(r), std::vector<std::string>{"10.7.7.7"}) << c.addr;
      // The connection is reused for the next query.
      EXPECT_TRUE(ask(cl, "enc.korvel.lan")) << c.addr;
    } else {
      ASSERT_FALSE(r) << c.addr;
      // Checking the text separates a rejected certificate from a refused connection or a timeout,
      // which would also fail the exchange.
      EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos)
          << c.addr << ": " << r.error().Text();
    }
  }
  adapter::ResetCustomTrustStore();
}

// Sockets of this process connected to the port, by state (/proc/net/tcp, "01" established).
int connectionsTo(uint16_t port, const char* state) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[16];
  // The file shows ports as four upper-case hex digits after a colon, so port 853 is looked for as
  // ":0355".
  std::snprintf(want, sizeof want, ":%04X", port);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    // Matching the remote column counts the client ends; the server's own sockets have this port
    // in the local column. The size check keeps substr() from throwing on a short field.
    if (remote.size() >= 5 && remote.substr(remote.size() - 5) == want && st == state) ++n;
  }
  return n;
}

TEST_F(ClientsTest, TLSServerClosingIdleConnectionsFailsNoQuery) {
  korvel::testing::UnboundOptions uo;
  uo.LocalData = {"idle.korvel.lan. 60 IN A 10.8.8.8"};
  // Long enough that a new connection is never dropped before its query, even on a busy machine.
  uo.TCPIdleMs = 1000;
  korvel::testing::Unbound ub(uo);
  ASSERT_TRUE(ub.Ready);
  auto cl = client("tls://127.0.0.1:" + std::to_string(ub.TLSPort) + "#skip-cert-verify=true");
  // The first round opens a connection. The later rounds start with one the server has already
  // closed, and the query must still succeed.
  for (int round = 0; round < 3; ++round) {
    auto r = ask(cl, "idle.korvel.lan");
    ASSERT_TRUE(r) << round << ": " << r.error().Text();
    EXPECT_EQ(ips(r), std::vector<std::string>{"10.8.8.8"});
    // Wait for the server to close the pooled connection (ours is left half-closed).
    ASSERT_TRUE(korvel::testing::WaitUntil([&] { return connectionsTo(ub.TLSPort, "01") == 0; }));
  }
  auto once = client("tls://127.0.0.1:" + std::to_string(ub.TLSPort) +
                     "#skip-cert-verify=true&disable-reuse=true");
  // Drops what the first client still holds, so a half-closed socket of its own is not counted
  // against the client under test.
  cl->ResetConnection();
  EXPECT_TRUE(ask(once, "idle.korvel.lan"));
  // A connection the client kept would stay half-closed (CLOSE_WAIT) once the server drops it.
  EXPECT_TRUE(korvel::testing::WaitUntil([&] {
    return connectionsTo(ub.TLSPort, "01") == 0 && connectionsTo(ub.TLSPort, "08") == 0;
  })) << "disable-reuse keeps no connection";
}

// The counters are plain ints and done points into askMany's frame, so these coroutines must not
// run in parallel. A failure is counted before left goes down, which makes the total final once
// left reaches 0.
net::awaitable<void> oneOf(DNSResolverPtr r, std::shared_ptr<Msg> q, std::shared_ptr<int> left,
                           std::shared_ptr<int> failed, net::steady_timer* done) {
  auto a = co_await r->ExchangeContext(constant::Context::WithTimeout(5s), **q);
  if (!a) ++*failed;
  if (--*left == 0) done->cancel();
}

net::awaitable<int> askMany(DNSResolverPtr r, std::shared_ptr<Msg> q, int n) {
  auto ex = co_await net::this_coro::executor;
  auto left = std::make_shared<int>(n);
  auto failed = std::make_shared<int>(0);
  // A timer that does not expire in practice, used as a signal: the last oneOf cancels it to wake
  // the wait below. as_tuple turns that cancellation into a value instead of an exception, and the
  // loop checks left again after each wake.
  net::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
  for (int i = 0; i < n; ++i) {
    net::co_spawn(ex, oneOf(r, q, left, failed, &done), net::detached);
  }
  while (*left > 0) co_await done.async_wait(net::as_tuple(net::use_awaitable));
  co_return *failed;
}

TEST_F(ClientsTest, ThousandIdenticalQuestionsAskTheServerOnce) {
  korvel::testing::DnsmasqServer dm({"/once.korvel.lan/10.4.4.4"});
  ASSERT_TRUE(dm.Ready);
  ResolverConfig rc;
  // The parsed list is a temporary that lives until the end of this statement, long enough for
  // push_back to store the entry.
  rc.Main.push_back(*ParseNameServers(std::vector<std::string>{"127.0.0.1:" + std::to_string(dm.Port)}, false, false)->begin());
  auto r = NewResolver(rc)->Main;
  auto q = std::make_shared<Msg>(std::move(*NewQuery("once.korvel.lan", kTypeA)));
  int failed = loop.Run([r, q] { return askMany(r, q, 1000); });
  EXPECT_EQ(failed, 0);
  // This fixes the number of queries, not how the other 999 callers got their answer.
  EXPECT_EQ(dm.QueriesFor("once.korvel.lan"), 1);
}

TEST_F(ClientsTest, UnsupportedTransportsFailEachExchange) {
  // Creating the client succeeds and the error comes with the exchange, so no server is needed on
  // this port.
  auto quic = client("quic://127.0.0.1:853");
  auto r = ask(quic, "x.korvel.lan");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DNS over QUIC is not supported in this build");
  auto h3 = client("https://127.0.0.1/dns-query#h3=true");
  r = ask(h3, "x.korvel.lan");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "HTTP1/1 and HTTP2 are not supported by this upstream");
  // In a batch they fall through to the next server.
  korvel::testing::DnsmasqServer dm({"/x.korvel.lan/10.3.3.3"});
  ASSERT_TRUE(dm.Ready);
  std::vector<ClientPtr> batch{quic, h3, client("127.0.0.1:" + std::to_string(dm.Port))};
  auto q = std::make_shared<Msg>(std::move(*NewQuery("x.korvel.lan", kTypeA)));
  auto b = loop.Run([batch, q] { return batchOn(batch, q); });
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(AnswerIPs(*b->Answer).front().String(), "10.3.3.3");
}

TEST_F(ClientsTest, PreferH3SpeaksHTTP2AndSaysSo) {
  korvel::testing::UnboundOptions uo;
  uo.LocalData = {"h2.korvel.lan. 60 IN A 10.4.4.4"};
  uo.NoTLSForHTTP = true;
  korvel::testing::Unbound ub(uo);
  ASSERT_TRUE(ub.Ready);
  std::vector<std::string> in{"http://127.0.0.1:" + std::to_string(ub.HTTPSPort) + "/dns-query"};
  // Built by hand because the fixture's client() passes false for this argument.
  auto ns = ParseNameServers(in, false, /*preferH3=*/true);
  ASSERT_TRUE(ns);
  auto cl = NewClient(ns->front(), ClientEnv{});
  ASSERT_TRUE(cl);
  auto sub = log::Subscribe();
  log::SetLevel(log::Level::kDebug);
  auto r = ask(*cl, "h2.korvel.lan");
  log::SetLevel(log::Level::kInfo);
  ASSERT_TRUE(r) << r.error().Text();
  bool said = false;
  while (auto ev = (*sub)->TryReceive()) {
    // Searched for anywhere in the payload, since the text starts in the middle of the message,
    // after a bracketed part.
    said = said || ev->Payload.find("] using HTTP/2 for this upstream: ") != std::string::npos;
  }
  log::UnSubscribe(*sub);
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace korvel::dns
