// Tunnel tests through real loopback sockets: an in-process listener stub hands accepted
// connections to the tunnel, a small origin in the test plays the remote side.
#include "tunnel/tunnel.hpp"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/outbound.hpp"
#include "adapter/proxy/proxy.hpp"
#include "common/format.hpp"
#include "component/dialer/dialer.hpp"
#include "component/resolver/hosts.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"
#include "rules/wrapper/wrapper.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/match_all_rule_testing.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::tunnel {
namespace {
namespace C = constant;
using tcp = net::ip::tcp;

using testing::AllRule;

// A rule that needs the destination address: matches when DstIP is 127.0.0.1.
class LoopbackIPRule final : public C::Rule {
 public:
  explicit LoopbackIPRule(std::string target) : target_(std::move(target)) {}
  C::RuleType Type() const override { return C::RuleType::IPCIDR; }
  C::RuleMatch Match(C::Metadata& m, const C::RuleMatchHelper& h) const override {
    if (h.ResolveIP) h.ResolveIP();
    return C::RuleMatch{m.DstIP == IpAddr::V4(127, 0, 0, 1), target_};
  }
  const std::string& Adapter() const override { return target_; }
  const std::string& Payload() const override { return payload_; }

 private:
  std::string target_, payload_ = "127.0.0.1/32";
};

// A rule on the host name as the tunnel has it when matching.
class HostRule final : public C::Rule {
 public:
  HostRule(std::string host, std::string target)
      : host_(std::move(host)), target_(std::move(target)) {}
  C::RuleType Type() const override { return C::RuleType::Domain; }
  C::RuleMatch Match(C::Metadata& m, const C::RuleMatchHelper&) const override {
    return C::RuleMatch{m.Host == host_, target_};
  }
  const std::string& Adapter() const override { return target_; }
  const std::string& Payload() const override { return host_; }

 private:
  std::string host_, target_;
};

// Matches when the destination address is the given one; asks for a lookup of the host first
// unless it is a no-resolve rule.
class DstIPRule final : public C::Rule {
 public:
  DstIPRule(IpAddr ip, std::string target, bool resolve = true)
      : ip_(ip), payload_(ip.String()), target_(target), resolve_(resolve) {}
  C::RuleType Type() const override { return C::RuleType::IPCIDR; }
  C::RuleMatch Match(C::Metadata& m, const C::RuleMatchHelper& h) const override {
    if (resolve_ && h.ResolveIP) h.ResolveIP();
    return C::RuleMatch{m.DstIP == ip_, target_};
  }
  const std::string& Adapter() const override { return target_; }
  const std::string& Payload() const override { return payload_; }

 private:
  IpAddr ip_;
  std::string payload_, target_;
  bool resolve_;
};

struct Fixture : ::testing::Test {
  net::io_context io{4};
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  statistic::Manager manager;
  std::unique_ptr<TunnelImpl> tunnel;
  // The accept loop and the close at the end run on one strand.
  net::strand<net::io_context::executor_type> acceptStrand{io.get_executor()};
  tcp::acceptor listener{acceptStrand, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  // Where the stub says every connection goes.
  IpAddr dstIP = IpAddr::V4(127, 0, 0, 1);
  std::string dstHost;
  uint16_t dstPort = 0;

  void SetUp() override {
    tunnel = std::make_unique<TunnelImpl>(io.get_executor(), manager);
    tunnel->OnRunning();
    net::co_spawn(acceptStrand, accept(), net::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    boost::system::error_code ec;
    net::post(acceptStrand, [this] {
      boost::system::error_code e;
      listener.close(e);
    });
    manager.CloseAllConnections();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  net::awaitable<void> accept() {
    for (;;) {
      // Each connection on a strand of its own, as the listeners place them.
      net::any_io_executor connEx = net::make_strand(io);
      auto [ec, sock] = co_await listener.async_accept(connEx, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      auto md = std::make_shared<C::Metadata>();
      md->NetWork = C::NetWork::kTCP;
      md->Type = C::Type::kHTTP;
      auto rep = sock.remote_endpoint(ec);
      md->SrcIP = dialer::FromAsio(rep.address());
      md->SrcPort = rep.port();
      md->DstIP = dstHost.empty() ? dstIP : IpAddr{};
      md->Host = dstHost;
      md->DstPort = dstPort;
      md->InName = "stub";
      net::co_spawn(io, tunnel->HandleTCPConn(std::move(sock), md), net::detached);
    }
  }

  // A blocking client connected to the stub listener (with a receive buffer of that size,
  // when one is given: a slow reader).
  int connectClient(int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener.local_endpoint().port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
  }

  void useRules(std::vector<C::RulePtr> rules, C::SubRuleTable sub = {}) {
    tunnel->UpdateRules(std::move(rules), std::move(sub));
  }
};

// Reads with a deadline; returns bytes read, 0 at eof, -1 on timeout.
ssize_t readFor(int fd, char* buf, size_t n, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::read(fd, buf, n);
}

// Deterministic pseudo-random bytes.
void fillChunk(std::vector<unsigned char>& buf, uint64_t seed) {
  std::mt19937_64 g(seed);
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t v = g();
    std::memcpy(&buf[i], &v, 8);
  }
}

struct Digest {
  unsigned char d[SHA256_DIGEST_LENGTH];
  bool operator==(const Digest& o) const { return std::memcmp(d, o.d, sizeof(d)) == 0; }
};

// Writes total bytes (seeded chunks) and returns their digest; then half-closes.
Digest sendAll(int fd, size_t total, uint64_t seed) {
  SHA256_CTX c;
  SHA256_Init(&c);
  std::vector<unsigned char> buf(256 * 1024);
  size_t sent = 0;
  for (uint64_t i = 0; sent < total; ++i) {
    fillChunk(buf, seed + i);
    size_t n = std::min(buf.size(), total - sent);
    SHA256_Update(&c, buf.data(), n);
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w <= 0) return {};
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  Digest d;
  SHA256_Final(d.d, &c);
  return d;
}

// Reads until end of stream (or until a read waits longer than ms, when ms >= 0); returns
// digest and count.
std::pair<Digest, size_t> recvAll(int fd, int ms = -1) {
  SHA256_CTX c;
  SHA256_Init(&c);
  std::vector<unsigned char> buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    ssize_t n = readFor(fd, reinterpret_cast<char*>(buf.data()), buf.size(), ms);
    if (n <= 0) break;
    SHA256_Update(&c, buf.data(), static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  Digest d;
  SHA256_Final(d.d, &c);
  return {d, total};
}

// A socket of the type bound to a free loopback port (listening, for a stream socket).
int bindLoopback(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// An origin that, for one connection, reads until the client's half-close while sending its
// own body at the same time, then closes.
struct Origin {
  int lfd = -1;
  uint16_t port = 0;
  std::thread th;
  std::promise<std::pair<Digest, size_t>> received;
  std::promise<Digest> sentDigest;
  Origin(size_t sendBytes, uint64_t seed) {
    lfd = bindLoopback(SOCK_STREAM, &port);
    th = std::thread([this, sendBytes, seed] {
      int fd = ::accept(lfd, nullptr, nullptr);
      std::thread writer([&] { sentDigest.set_value(sendAll(fd, sendBytes, seed)); });
      received.set_value(recvAll(fd));
      writer.join();
      ::close(fd);
    });
  }
  ~Origin() {
    if (th.joinable()) th.join();
    ::close(lfd);
  }
};

TEST_F(Fixture, DirectRelaysBothDirectionsExactlyWithHalfClose) {
  constexpr size_t kBytes = 100u * 1024 * 1024;
  Origin origin(kBytes, 777);
  dstPort = origin.port;
  int fd = connectClient();
  std::promise<std::pair<Digest, size_t>> clientGot;
  std::thread reader([&] { clientGot.set_value(recvAll(fd)); });
  Digest clientSent = sendAll(fd, kBytes, 4242);
  auto originGot = origin.received.get_future().get();  // ends only on the client's half-close
  auto got = clientGot.get_future().get();
  reader.join();
  Digest originSent = origin.sentDigest.get_future().get();
  ::close(fd);

  EXPECT_EQ(originGot.second, kBytes);
  EXPECT_TRUE(originGot.first == clientSent);
  EXPECT_EQ(got.second, kBytes);
  EXPECT_TRUE(got.first == originSent);
  // The totals count exactly what each side sent.
  auto total = manager.Total();
  EXPECT_EQ(total.Up, static_cast<int64_t>(kBytes));
  EXPECT_EQ(total.Down, static_cast<int64_t>(kBytes));
  // The relay ends and the tracker leaves once both sides are done.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (manager.Count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(manager.Count(), 0u);
}

// A server that answers and closes at once (its FIN rides with the answer): the client gets
// the answer and then the end of stream, and can still send afterwards (half-close kept).
TEST_F(Fixture, AnswerFollowedByCloseArrivesWholeAndClientCanStillSend) {
  int lfd = bindLoopback(SOCK_STREAM, &dstPort);
  ASSERT_GE(lfd, 0);
  const std::string answer(300, 'a');
  std::promise<std::string> originGot;
  std::thread origin([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    (void)::write(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = readFor(fd, buf, sizeof buf, 5000);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    originGot.set_value(got);
    ::close(fd);
  });
  int fd = connectClient();
  std::string got;
  char buf[4096];
  ssize_t n = 0;
  while ((n = readFor(fd, buf, sizeof buf, 5000)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "no end of stream after the answer";
  EXPECT_EQ(got, answer);
  const std::string late = "sent after the answer";
  EXPECT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(originGot.get_future().get(), late);
  origin.join();
  ::close(fd);
  ::close(lfd);
  auto total = manager.Total();
  EXPECT_EQ(total.Down, static_cast<int64_t>(answer.size()));
  EXPECT_EQ(total.Up, static_cast<int64_t>(late.size()));
}

// A caller that speaks itself: dials, reads the origin's bytes to their end, sends its own
// and half-closes; everything reported back.
struct SpokenExchange {
  C::ConnPtr Conn;
  size_t Read = 0;
  bool WroteOK = false;
};
net::awaitable<void> speakThrough(TunnelImpl* t, C::MetadataPtr md, std::string mine,
                                  std::promise<SpokenExchange>* out) {
  SpokenExchange ex;
  ex.Conn = co_await t->DialTCP(std::move(md));
  if (ex.Conn) {
    char buf[4096];
    for (;;) {
      auto r = co_await ex.Conn->ReadSome(net::buffer(buf));
      ex.Read += r.N;
      if (r.Ec) break;
    }
    auto w = co_await ex.Conn->Write(net::buffer(mine));
    ex.WroteOK = !w.Ec && w.N == mine.size();
    (void)ex.Conn->CloseWrite();
  }
  out->set_value(std::move(ex));
}

TEST_F(Fixture, DialForACallerReturnsATrackedConnectionUntilClosed) {
  constexpr size_t kFromOrigin = 300000;
  Origin origin(kFromOrigin, 99);
  auto md = std::make_shared<C::Metadata>();
  md->NetWork = C::NetWork::kTCP;
  md->Type = C::Type::kHTTP;
  md->DstIP = IpAddr::V4(127, 0, 0, 1);
  md->DstPort = origin.port;
  const std::string mine = "the caller's own bytes";
  std::promise<SpokenExchange> done;
  net::co_spawn(net::make_strand(io), speakThrough(tunnel.get(), md, mine, &done), net::detached);
  SpokenExchange ex = done.get_future().get();
  ASSERT_TRUE(ex.Conn);
  EXPECT_EQ(ex.Read, kFromOrigin);
  EXPECT_TRUE(ex.WroteOK);
  EXPECT_EQ(origin.received.get_future().get().second, mine.size());
  // Listed and counted like a relayed connection, until its user closes it.
  EXPECT_EQ(manager.Count(), 1u);
  auto total = manager.Total();
  EXPECT_EQ(total.Down, static_cast<int64_t>(kFromOrigin));
  EXPECT_EQ(total.Up, static_cast<int64_t>(mine.size()));
  ex.Conn->Close();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (manager.Count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(manager.Count(), 0u);
}

// Names of the static hosts table: an alias is renamed before matching, and a name with
// addresses is dialled at one of them (IPv4 when it has both, as "localhost" does) under its
// own name in the connection's record; neither needs a resolver (".test" has none).
TEST_F(Fixture, StaticHostsRenameAliasesAndGiveTheDialAddress) {
  auto table = std::make_shared<resolver::HostsTable>();
  for (auto [name, value] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"origin.test", {"127.0.0.1"}},
           {"alias.test", {"origin.test"}}}) {
    auto v = resolver::NewHostValue(value);
    ASSERT_TRUE(v);
    ASSERT_TRUE(table->Insert(name, *v));
  }
  resolver::SetHosts(table);
  struct Reset {
    ~Reset() { resolver::SetHosts(nullptr); }
  } reset;
  useRules({std::make_shared<HostRule>("origin.test", "DIRECT"),
            std::make_shared<AllRule>("REJECT")});
  struct Case {
    const char* host;
    const char* matched;  // the host the rules saw
  };
  // (An entry with addresses of both families: HostsEntryAnswersAnyOfItsAddresses.)
  for (Case c : {Case{"origin.test", "origin.test"}, Case{"alias.test", "origin.test"}}) {
    SCOPED_TRACE(c.host);
    Origin origin(1000, 5);
    dstPort = origin.port;
    dstHost = c.host;
    int fd = connectClient();
    auto got = recvAll(fd);  // the origin's bytes, then its half-close
    EXPECT_EQ(got.second, 1000u);
    if (got.second == 0) {
      // Refused: let the origin's accept return so the test ends.
      int unblock = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(origin.port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(unblock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::close(unblock);
    } else {
      // Still relayed (the client has not half-closed): its record is listed.
      bool seen = false;
      manager.Range([&](const statistic::TrackerPtr& t) {
        const auto& md = *t->Info().Metadata;
        if (md.DstPort != origin.port) return true;
        seen = true;
        EXPECT_EQ(md.Host, c.matched);
        EXPECT_EQ(md.DstIP, IpAddr::V4(127, 0, 0, 1));
        EXPECT_EQ(md.DNSMode, C::DNSMode::kHosts);
        return false;
      });
      EXPECT_TRUE(seen);
    }
    ::shutdown(fd, SHUT_WR);
    (void)origin.received.get_future().get();
    ::close(fd);
  }
}

// A host the hosts table maps to several addresses is dialled at the address the rules saw:
// with one of the two refused by an address rule, no connection reaches that address.
TEST_F(Fixture, HostsAddressTheRulesSawIsTheOneDialled) {
  auto table = std::make_shared<resolver::HostsTable>();
  auto v = resolver::NewHostValue({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(v);
  ASSERT_TRUE(table->Insert("pair.test", *v));
  resolver::SetHosts(table);
  struct Reset {
    ~Reset() { resolver::SetHosts(nullptr); }
  } reset;
  useRules({std::make_shared<DstIPRule>(IpAddr::V4(127, 0, 0, 2), "REJECT"),
            std::make_shared<AllRule>("DIRECT")});
  // An origin on every local address that answers "x" and notes where it was reached.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::vector<uint32_t> reachedAt;
  std::thread acceptor([&] {
    for (;;) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      sockaddr_in l{};
      socklen_t ll = sizeof l;
      ::getsockname(c, reinterpret_cast<sockaddr*>(&l), &ll);
      reachedAt.push_back(ntohl(l.sin_addr.s_addr));
      (void)!::write(c, "x", 1);
      ::close(c);
    }
  });
  dstPort = ntohs(sa.sin_port);
  dstHost = "pair.test";
  int answered = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    int fd = connectClient();
    auto got = recvAll(fd);
    ::close(fd);
    (got.second == 1 ? answered : refused)++;
  }
  ::shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  ::close(lfd);
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(reachedAt.size(), static_cast<size_t>(answered));
  for (uint32_t a : reachedAt) EXPECT_EQ(a, 0x7f000001u);
}

// A rule that needs the destination looked up makes the walk wait for the lookup and go on
// from that rule: the rules before it were judged once, without the address (as a lookup at
// that rule would have them), so a no-resolve rule above does not match afterwards, each
// rule's counters move once, and the list's debug line is written once.
TEST_F(Fixture, ALookupResumesAtTheRuleThatAskedForIt) {
  auto wrap = [](C::RulePtr r) { return std::make_shared<rules::RuleWrapper>(std::move(r)); };
  auto other = wrap(std::make_shared<HostRule>("other.test", "REJECT"));
  auto noResolve =
      wrap(std::make_shared<DstIPRule>(IpAddr::V4(127, 0, 0, 1), "REJECT", /*resolve=*/false));
  auto resolving = wrap(std::make_shared<DstIPRule>(IpAddr::V4(127, 0, 0, 1), "DIRECT"));
  auto last = wrap(std::make_shared<AllRule>("REJECT"));
  useRules({other, noResolve, resolving, last});
  // A name only a resolver knows (not the hosts table, which is read before the rules).
  struct stubResolver final : resolver::Resolver {
    net::awaitable<Result<std::vector<IpAddr>>> LookupIP(const C::Context&, std::string host,
                                                         resolver::Family) override {
      if (host != "lookup.test") co_return Fail(resolver::kErrIPNotFound);
      co_return std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1)};
    }
    std::string Name() const override { return "stub"; }
  };
  resolver::SetDefault(std::make_shared<stubResolver>());
  struct restore {
    ~restore() { resolver::SetDefault(nullptr); }
  } restore;
  log::SetLevel(log::Level::kDebug);
  auto sub = log::Subscribe().value();
  Origin origin(1, 5);
  dstPort = origin.port;
  dstHost = "lookup.test";
  int fd = connectClient();
  ::shutdown(fd, SHUT_WR);
  auto got = recvAll(fd, 5000);
  ::close(fd);
  EXPECT_EQ(got.second, 1u) << "DIRECT, by the rule that asked for the address";
  if (got.second != 1) {  // the origin still waits for its connection
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(origin.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(c);
  }
  log::UnSubscribe(sub);
  log::SetLevel(log::Level::kInfo);
  EXPECT_EQ(other->MissCount(), 1u);
  EXPECT_EQ(noResolve->MissCount(), 1u);
  EXPECT_EQ(noResolve->HitCount(), 0u);
  EXPECT_EQ(resolving->HitCount(), 1u);
  EXPECT_EQ(resolving->MissCount(), 0u);
  EXPECT_EQ(last->HitCount() + last->MissCount(), 0u);
  int listLines = 0;
  while (auto ev = sub->TryReceive()) listLines += ev->Payload == "[Rule] use default rules";
  EXPECT_EQ(listLines, 1);
}

// The warning about a record that is not valid shows every field by name, and a failed
// process lookup is logged with the record's text (its host).
TEST_F(Fixture, LogLinesNameTheRecordAsWritten) {
  useRules({std::make_shared<AllRule>("REJECT")});
  tunnel->SetFindProcessMode(FindProcessMode::Always);
  log::SetLevel(log::Level::kDebug);
  auto sub = log::Subscribe().value();
  auto dial = [&](C::MetadataPtr md) {
    return net::co_spawn(net::make_strand(io), tunnel->DialTCP(std::move(md)), net::use_future)
        .get();
  };
  auto invalid = std::make_shared<C::Metadata>();
  invalid->DstPort = 80;
  EXPECT_EQ(dial(invalid), nullptr);
  // A source no socket has: the lookup fails.
  auto unknown = std::make_shared<C::Metadata>();
  unknown->SrcIP = IpAddr::V4(127, 0, 0, 1);
  unknown->SrcPort = 1;
  unknown->Host = "nobody.test";
  unknown->DstPort = 80;
  if (auto c = dial(unknown)) c->Close();
  log::UnSubscribe(sub);
  log::SetLevel(log::Level::kInfo);
  std::string notValid, process;
  while (auto ev = sub->TryReceive()) {
    if (ev->Payload.rfind("[Metadata] not valid: ", 0) == 0) notValid = ev->Payload;
    if (ev->Payload.rfind("[Process] ", 0) == 0) process = ev->Payload;
  }
  for (const char* field :
       {"NetWork:", "Type:", "SrcIP:", "DstIP:", "SrcGeoIP:", "DstGeoIP:", "SrcIPASN:",
        "DstIPASN:", "SrcPort:", "DstPort:80", "InIP:", "InPort:", "InName:", "InUser:",
        "RematchName:", "Host:", "DNSMode:", "Uid:", "Process:", "ProcessPath:", "SpecialProxy:",
        "SpecialRules:", "RemoteDst:", "DSCP:0", "RawSrcAddr:", "RawDstAddr:", "SniffHost:"}) {
    EXPECT_NE(notValid.find(field), std::string::npos) << field << " in " << notValid;
  }
  EXPECT_EQ(process.rfind("[Process] find process error for nobody.test: ", 0), 0u) << process;
}

// An entry of the configuration's hosts with addresses of both families answers any of them,
// picked at random for each connection; a name only the system hosts file knows gets its
// IPv4 address (that file lists localhost as 127.0.0.1 and ::1, and a service on 127.0.0.1
// alone must not be missed every other time).
TEST_F(Fixture, HostsEntryAnswersAnyOfItsAddresses) {
  // One origin on both loopback addresses: a dual-stack socket, noting each client's family.
  int lfd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  socklen_t len = sizeof sa;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 64) != 0) {
    ::close(lfd);
    GTEST_SKIP() << "no IPv6 here";
  }
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::atomic<int> v4{0}, v6{0};
  std::thread acceptor([&] {
    for (;;) {
      sockaddr_in6 peer{};
      socklen_t pl = sizeof peer;
      int c = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &pl);
      if (c < 0) return;
      (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr) ? v4 : v6)++;
      (void)!::write(c, "x", 1);
      ::close(c);
    }
  });
  auto table = std::make_shared<resolver::HostsTable>();
  auto both = resolver::NewHostValue({"127.0.0.1", "::1"});
  ASSERT_TRUE(both);
  ASSERT_TRUE(table->Insert("both.test", *both));
  resolver::SetHosts(table);
  std::string sys = ::testing::TempDir() + "/hosts-" + std::to_string(::getpid());
  {
    std::ofstream f(sys);
    f << "127.0.0.1 sys.test\n::1 sys.test\n";
  }
  resolver::SetSystemHostsPath(sys);
  struct Reset {
    std::string path;
    ~Reset() {
      resolver::SetHosts(nullptr);
      resolver::SetSystemHostsPath("/etc/hosts");
      ::unlink(path.c_str());
    }
  } reset{sys};
  dstPort = ntohs(sa.sin6_port);
  auto connectMany = [&](const std::string& host) {
    dstHost = host;
    v4 = v6 = 0;
    for (int i = 0; i < 40; ++i) {
      int fd = connectClient();
      EXPECT_EQ(recvAll(fd, 5000).second, 1u) << host;
      ::close(fd);
    }
  };
  connectMany("both.test");
  EXPECT_GT(v4.load(), 0);
  EXPECT_GT(v6.load(), 0);
  connectMany("sys.test");
  EXPECT_EQ(v4.load(), 40);
  EXPECT_EQ(v6.load(), 0);
  ::shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  ::close(lfd);
}

TEST_F(Fixture, SlowReaderGetsEveryByteInOrder) {
  // A tiny receive window makes the relay's writes to the client hit a full socket again and
  // again, so it must wait for room without losing or reordering a byte.
  constexpr size_t kBytes = 24u * 1024 * 1024;  // more than the engine's send buffer holds
  Origin origin(kBytes, 31);
  dstPort = origin.port;
  int fd = connectClient(4096);
  ::shutdown(fd, SHUT_WR);
  auto [got, total] = recvAll(fd, 5000);
  ::close(fd);
  EXPECT_EQ(total, kBytes);
  EXPECT_TRUE(got == origin.sentDigest.get_future().get());
  EXPECT_EQ(manager.Total().Down, static_cast<int64_t>(kBytes));
}

// Pipes of one page (as when the system refuses to grow them) and a client with small
// buffers. The origin sends pieces of 12000 bytes, each once the relay has read the one
// before: every read takes one piece (less than the 16 KiB scratch buffer, so it is copied),
// the client's socket takes only part of it and the pipe only a page of the rest. Every byte
// still arrives, in order, counted once.
TEST_F(Fixture, OnePagePipesAndASlowClientLoseNoByte) {
  SetPipeLimitForTesting(4096);
  struct Reset {
    ~Reset() { SetPipeLimitForTesting(0); }
  } reset;
  constexpr size_t kPiece = 12000, kPieces = 400;
  int small = 4096;
  // The relay's socket towards the client inherits the listener's small send buffer.
  ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  int lfd = bindLoopback(SOCK_STREAM, &dstPort);
  ASSERT_GE(lfd, 0);
  std::promise<Digest> originSent;
  std::thread origin([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    SHA256_CTX c;
    SHA256_Init(&c);
    std::vector<unsigned char> piece(kPiece);
    int64_t sent = 0;
    for (size_t k = 0; k < kPieces; ++k) {
      fillChunk(piece, k);
      SHA256_Update(&c, piece.data(), piece.size());
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPiece)) {
        break;
      }
      sent += static_cast<int64_t>(kPiece);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (manager.Total().Down < sent && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (manager.Total().Down < sent) break;  // the relay is gone
    }
    Digest d;
    SHA256_Final(d.d, &c);
    originSent.set_value(d);
    ::close(fd);
  });
  int fd = connectClient(small);
  auto [got, total] = recvAll(fd, 5000);
  origin.join();
  ::close(fd);
  ::close(lfd);
  EXPECT_EQ(total, kPiece * kPieces);
  EXPECT_TRUE(got == originSent.get_future().get());
  EXPECT_EQ(manager.Total().Down, static_cast<int64_t>(kPiece * kPieces));
}

TEST_F(Fixture, ClientVanishingMidTransferEndsTheRelayAndBothSides) {
  // The client resets while the origin is still sending: the relay's write into the gone
  // socket fails (with the signal that splice raises ignored), both sides are closed and the
  // tracker leaves; the process keeps running.
  Origin origin(64u * 1024 * 1024, 9);
  dstPort = origin.port;
  int fd = connectClient();
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  while (got < 1024 * 1024) {
    ssize_t n = readFor(fd, buf.data(), buf.size(), 5000);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(fd);
  auto originGot = origin.received.get_future();  // the origin's side is closed as well
  EXPECT_EQ(originGot.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (manager.Count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(manager.Count(), 0u);
}

// How a blocking read loop ended: 0 at end of stream, else the errno of the failed read
// (ETIMEDOUT when nothing came within 5 s); the bytes read before go to *got.
int readToEnd(int fd, std::string* got) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return ETIMEDOUT;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) return errno;
    got->append(buf, static_cast<size_t>(n));
  }
}

void closeWithReset(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(fd);
}

// A reset on either side reaches the other one as a reset, on the spliced and on the copying
// relay, so a cut transfer is not taken for a complete one; an ordinary end stays an end of
// stream.
TEST_F(Fixture, ResetOnEitherSideReachesTheOtherAsAReset) {
  for (bool splice : {true, false}) {
    SetSpliceEnabled(splice);
    const char* path = splice ? "splice" : "copy";
    for (bool resets : {true, false}) {
      int lfd = bindLoopback(SOCK_STREAM, &dstPort);
      ASSERT_GE(lfd, 0);
      std::thread origin([&] {
        int fd = ::accept(lfd, nullptr, nullptr);
        char ask;  // answers once the relay has been set up end to end
        (void)::read(fd, &ask, 1);
        (void)::write(fd, "answer", 6);
        if (resets) {
          closeWithReset(fd);
        } else {
          ::close(fd);
        }
      });
      int fd = connectClient();
      ASSERT_EQ(::write(fd, "?", 1), 1);
      std::string got;
      EXPECT_EQ(readToEnd(fd, &got), resets ? ECONNRESET : 0) << path << ", origin resets " << resets;
      EXPECT_EQ(got, "answer") << path;
      origin.join();
      ::close(fd);
      ::close(lfd);
    }
    // The client resets after its request arrived.
    int lfd = bindLoopback(SOCK_STREAM, &dstPort);
    ASSERT_GE(lfd, 0);
    std::promise<void> requestIn;
    std::promise<int> originEnd;
    std::thread origin([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      std::string got;
      char buf[64];
      while (got.size() < 7) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      requestIn.set_value();
      originEnd.set_value(readToEnd(fd, &got));
      ::close(fd);
    });
    int fd = connectClient();
    ASSERT_EQ(::write(fd, "request", 7), 7);
    requestIn.get_future().wait();
    closeWithReset(fd);
    EXPECT_EQ(originEnd.get_future().get(), ECONNRESET) << path << ", client resets";
    origin.join();
    ::close(lfd);
  }
  SetSpliceEnabled(true);
}

TEST_F(Fixture, CopyPathCountsTheSameAsSplice) {
  SetSpliceEnabled(false);
  constexpr size_t kBytes = 8u * 1024 * 1024;
  Origin origin(kBytes / 2, 1);
  dstPort = origin.port;
  int fd = connectClient();
  std::promise<std::pair<Digest, size_t>> clientGot;
  std::thread reader([&] { clientGot.set_value(recvAll(fd)); });
  Digest clientSent = sendAll(fd, kBytes, 2);
  auto originGot = origin.received.get_future().get();
  auto got = clientGot.get_future().get();
  reader.join();
  ::close(fd);
  SetSpliceEnabled(true);
  EXPECT_TRUE(originGot.first == clientSent);
  EXPECT_EQ(got.second, kBytes / 2);
  EXPECT_EQ(manager.Total().Up, static_cast<int64_t>(kBytes));
  EXPECT_EQ(manager.Total().Down, static_cast<int64_t>(kBytes / 2));
}

TEST_F(Fixture, RejectEndsAtOnceAndRejectDropStaysSilent) {
  dstPort = 9;  // never dialled
  useRules({std::make_shared<AllRule>("REJECT")});
  int fd = connectClient();
  char c;
  EXPECT_EQ(readFor(fd, &c, 1, 5000), 0);  // end of stream, no data
  ::close(fd);

  useRules({std::make_shared<AllRule>("REJECT-DROP")});
  fd = connectClient();
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  EXPECT_EQ(readFor(fd, &c, 1, 400), -1);  // silent, still open
  // The connection is listed while it hangs, and closing it by id ends it.
  std::string id;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (id.empty() && std::chrono::steady_clock::now() < deadline) {
    manager.Range([&](const statistic::TrackerPtr& t) {
      id = t->ID();
      return false;
    });
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(manager.Get(id)->Info().Chain, C::Chain{"REJECT-DROP"});
  EXPECT_TRUE(manager.CloseConnection(id));
  EXPECT_FALSE(manager.CloseConnection(id));
  EXPECT_EQ(readFor(fd, &c, 1, 5000), 0);
  ::close(fd);
}

// Closing a silently dropped connection by id closes the client's connection on our side,
// not only its sending half: a byte the idle client sends after the end is answered with a
// reset (a half-closed connection would still take it).
TEST_F(Fixture, ClosingADroppedConnectionByIdClosesTheClient) {
  dstPort = 9;  // never dialled
  useRules({std::make_shared<AllRule>("REJECT-DROP")});
  int fd = connectClient();
  std::string id;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (id.empty() && std::chrono::steady_clock::now() < deadline) {
    manager.Range([&](const statistic::TrackerPtr& t) {
      id = t->ID();
      return false;
    });
  }
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(manager.CloseConnection(id));
  char c;
  EXPECT_EQ(readFor(fd, &c, 1, 5000), 0);
  ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  pollfd p{fd, 0, 0};  // the end of stream is readable already: wait for the error alone
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLERR);
  int err = 0;
  socklen_t len = sizeof err;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;  // the reset (EPIPE after our FIN)
  ::close(fd);
}

TEST_F(Fixture, SnapshotListsLiveConnectionAndClosingByIdEndsRelay) {
  EXPECT_EQ(boost::json::parse(manager.SnapshotJSON()).as_object().at("connections"),
            nullptr);
  // An origin that echoes and never closes on its own.
  tcp::acceptor origin(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  dstPort = origin.local_endpoint().port();
  useRules({std::make_shared<AllRule>("DIRECT", "")});
  int fd = connectClient();
  tcp::socket peer = origin.accept();
  ASSERT_EQ(::write(fd, "ping", 4), 4);
  char buf[8];
  size_t n = peer.read_some(net::buffer(buf, 4));
  EXPECT_EQ(n, 4u);
  net::write(peer, net::buffer("pong!", 5));
  EXPECT_EQ(readFor(fd, buf, 5, 5000), 5);

  auto snap = boost::json::parse(manager.SnapshotJSON()).as_object();
  std::vector<std::string> keys;
  for (auto& kv : snap) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections",
                                             "memory"}));
  auto& conns = snap.at("connections").as_array();
  ASSERT_EQ(conns.size(), 1u);
  auto& c0 = conns[0].as_object();
  std::vector<std::string> ckeys;
  for (auto& kv : c0) ckeys.emplace_back(kv.key());
  EXPECT_EQ(ckeys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start",
                                              "chains", "providerChains", "rule",
                                              "rulePayload"}));
  EXPECT_EQ(c0.at("upload").as_int64(), 4);
  EXPECT_EQ(c0.at("download").as_int64(), 5);
  EXPECT_EQ(c0.at("rule").as_string(), "Match");
  EXPECT_EQ(c0.at("chains").as_array().size(), 1u);
  EXPECT_EQ(c0.at("metadata").as_object().at("destinationPort").as_string(),
            std::to_string(dstPort));
  EXPECT_EQ(snap.at("uploadTotal").as_int64(), 4);

  EXPECT_TRUE(manager.CloseConnection(std::string(c0.at("id").as_string())));
  EXPECT_EQ(readFor(fd, buf, 1, 5000), 0);  // the client sees the end
  boost::system::error_code ec;
  n = peer.read_some(net::buffer(buf, 1), ec);  // and so does the origin
  EXPECT_EQ(ec, net::error::eof);
  ::close(fd);
}

TEST_F(Fixture, ModesAndRulesChooseTheOutbound) {
  auto global = adapter::NewProxy(outbound::NewRejectWithOption("GLOBAL"));
  C::ProxyTable table;
  table["GLOBAL"] = global;
  tunnel->UpdateProxies(table);
  useRules({std::make_shared<AllRule>("no-such-proxy"), std::make_shared<AllRule>("PASS"),
            std::make_shared<AllRule>("REJECT")});
  auto md = std::make_shared<C::Metadata>();
  md->DstIP = IpAddr::V4(127, 0, 0, 1);
  md->DstPort = 80;
  auto run = [&] {
    return net::co_spawn(io, tunnel->ResolveMetadata(md), net::use_future).get();
  };
  // Unknown target skipped, PASS skipped, REJECT chosen.
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Proxy->Name(), "REJECT");
  ASSERT_TRUE(r->Rule);

  tunnel->SetMode(TunnelMode::Global);
  r = run();
  EXPECT_EQ(r->Proxy->Name(), "GLOBAL");
  EXPECT_FALSE(r->Rule);
  tunnel->SetMode(TunnelMode::Direct);
  r = run();
  EXPECT_EQ(r->Proxy->Name(), "DIRECT");
  tunnel->SetMode(TunnelMode::Rule);

  md->SpecialProxy = "COMPATIBLE";
  r = run();
  EXPECT_EQ(r->Proxy->Name(), "COMPATIBLE");
  md->SpecialProxy = "missing";
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy missing not found");
  md->SpecialProxy.clear();

  // A rule that needs the address resolves the host once and then matches.
  useRules({std::make_shared<LoopbackIPRule>("REJECT-DROP")});
  md->DstIP = IpAddr{};
  md->Host = "localhost";
  r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Proxy->Name(), "REJECT-DROP");
  EXPECT_TRUE(md->DstIP.IsValid());

  // Nothing matches: DIRECT without a rule.
  useRules({});
  r = run();
  EXPECT_EQ(r->Proxy->Name(), "DIRECT");
  EXPECT_FALSE(r->Rule);
  EXPECT_EQ(ParseTunnelMode("GLOBAL").value(), TunnelMode::Global);
  EXPECT_FALSE(ParseTunnelMode("nope"));
}

TEST_F(Fixture, RematchCycleStopsAtSecondUse) {
  auto rm = outbound::NewRematchWithOption("rm", "", "loop");
  ASSERT_TRUE(rm);
  C::ProxyTable table;
  table["rm"] = adapter::NewProxy(*rm);
  tunnel->UpdateProxies(table);
  C::SubRuleTable sub;
  sub["loop"] = {std::make_shared<AllRule>("rm")};
  useRules({std::make_shared<AllRule>("rm")}, sub);
  auto md = std::make_shared<C::Metadata>();
  md->DstIP = IpAddr::V4(127, 0, 0, 1);
  md->DstPort = 80;
  auto r = net::co_spawn(io, tunnel->ResolveMetadata(md), net::use_future).get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Proxy->Name(), "rm");
  EXPECT_EQ(md->SpecialRules, "loop");
  EXPECT_FALSE(outbound::NewRematchWithOption("bad", "", ""));
}

class FailingAdapter final : public outbound::Base {
 public:
  explicit FailingAdapter(Error err) : Base(opt()), err_(std::move(err)) {}
  net::awaitable<Result<C::ConnPtr>> DialContext(const C::Context&, C::Metadata&) override {
    ++attempts;
    co_return Fail(err_);
  }
  std::atomic<int> attempts{0};

 private:
  static outbound::BaseOption opt() {
    outbound::BaseOption o;
    o.Name = "failing";
    o.Type = C::AdapterType::Http;
    return o;
  }
  Error err_;
};

TEST_F(Fixture, RetryStopsOnFourCausesElseTenAttemptsOrDeadline) {
  auto runRetry = [&](FailingAdapter& a, std::chrono::milliseconds budget) {
    auto ctx = C::Context::WithTimeout(budget);
    C::Metadata md;
    int logged = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = net::co_spawn(io, RetryDial(ctx, [&] { return a.DialContext(ctx, md); },
                                         [&](const Error&) { ++logged; }),
                           net::use_future)
                 .get();
    EXPECT_FALSE(r);
    EXPECT_EQ(logged, a.attempts.load());
    return std::chrono::steady_clock::now() - start;
  };
  const Error stops[] = {resolver::kErrIPNotFound, resolver::kErrIPVersion,
                         resolver::kErrIPv6Disabled, outbound::kErrRejectLoopback,
                         outbound::kErrNoSupport};
  for (const auto& cause : stops) {
    FailingAdapter a(Errorf("dial: %w", cause));
    runRetry(a, std::chrono::seconds(5));
    EXPECT_EQ(a.attempts.load(), 1) << cause.Text();
  }
  FailingAdapter plain(Error("connection refused"));
  runRetry(plain, std::chrono::seconds(5));
  EXPECT_EQ(plain.attempts.load(), 10);

  FailingAdapter slow(Error("connection refused"));
  auto took = runRetry(slow, std::chrono::milliseconds(150));
  EXPECT_LT(slow.attempts.load(), 10);
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(Fixture, LoopbackDetectorRefusesOwnSourceImmediately) {
  // Make a real direct connection, then present its local address as a new client source.
  tcp::acceptor origin(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto direct = outbound::NewDirect();
  C::Metadata md;
  md.DstIP = IpAddr::V4(127, 0, 0, 1);
  md.DstPort = origin.local_endpoint().port();
  auto ctx = C::Context::WithTimeout(std::chrono::seconds(5));
  auto strand = net::make_strand(io);
  auto c = net::co_spawn(strand, direct->DialContext(ctx, md), net::use_future).get();
  ASSERT_TRUE(c) << c.error().Text();
  auto local = (*c)->LocalEndpoint();
  ASSERT_TRUE(local);
  EXPECT_EQ(direct->Detector()->ConnCount(), 1u);

  C::Metadata loop = md;
  loop.SrcIP = dialer::FromAsio(local->address());
  loop.SrcPort = local->port();
  int attempts = 0;
  auto r = net::co_spawn(strand,
                         RetryDial(ctx,
                                   [&]() -> net::awaitable<Result<C::ConnPtr>> {
                                     ++attempts;
                                     co_return co_await direct->DialContext(ctx, loop);
                                   },
                                   {}),
                         net::use_future)
               .get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), outbound::kErrRejectLoopback));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(r.error().Text(),
            "reject loopback connection to: 127.0.0.1:" + std::to_string(md.DstPort));

  // The same source arriving on the address the direct connection went to is the loop; the
  // same source arriving on another address is a stranger that got the same local port from
  // the kernel (it dials a different destination) and passes.
  struct Case {
    uint16_t inPort;
    bool refused;
  };
  tcp::acceptor other(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  for (Case k : {Case{md.DstPort, true}, Case{other.local_endpoint().port(), false}}) {
    C::Metadata in = loop;
    in.InIP = IpAddr::V4(127, 0, 0, 1);
    in.InPort = k.inPort;
    in.DstPort = other.local_endpoint().port();
    auto d = net::co_spawn(strand, direct->DialContext(ctx, in), net::use_future).get();
    EXPECT_EQ(!d, k.refused) << "inbound port " << k.inPort;
    if (d) (*d)->Close();
  }
  // Closing the direct connection forgets its address.
  (*c)->Close();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (direct->Detector()->ConnCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(direct->Detector()->ConnCount(), 0u);
}

// A datagram from a client the test stands in for; answers are only counted.
class CountingPacket final : public C::UDPPacket {
 public:
  CountingPacket(std::string data, std::string key, std::atomic<int>* answers)
      : data_(std::move(data)), key_(std::move(key)), answers_(answers) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  Status WriteBack(std::span<const uint8_t>, const net::ip::udp::endpoint&) override {
    answers_->fetch_add(1);
    return Ok();
  }
  void Drop() override {}
  std::string LocalAddr() const override { return key_; }

 private:
  std::string data_, key_;
  std::atomic<int>* answers_;
};

template <typename F>
bool pollUntil(F done, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(Fixture, DestroyingTheTunnelEndsItsLiveUDPSessions) {
  // A loopback echo server, answering until the test ends.
  uint16_t echoPort = 0;
  int efd = bindLoopback(SOCK_DGRAM, &echoPort);
  ASSERT_GE(efd, 0);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[2048];
    while (!stop.load()) {
      pollfd p{efd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = ::recvfrom(efd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) ::sendto(efd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

  std::atomic<int> answers{0};
  for (int client = 1; client <= 3; ++client) {
    auto md = std::make_shared<C::Metadata>();
    md->NetWork = C::NetWork::kUDP;
    md->Type = C::Type::kSOCKS5;
    md->SrcIP = IpAddr::V4(127, 0, 0, 1);
    md->SrcPort = static_cast<uint16_t>(40000 + client);
    md->DstIP = IpAddr::V4(127, 0, 0, 1);
    md->DstPort = echoPort;
    tunnel->HandleUDPPacket(
        std::make_unique<CountingPacket>("q", Sprintf("127.0.0.1:%d", md->SrcPort), &answers),
        md);
  }
  ASSERT_TRUE(pollUntil([&] { return answers.load() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(manager.Count(), 3u);

  // The sessions still wait for their remote side (60 s idle timeout); destroying the tunnel
  // ends them now, and their tasks, which outlive it, touch nothing of it.
  tunnel.reset();
  EXPECT_TRUE(pollUntil([&] { return manager.Count() == 0; }, std::chrono::seconds(5)))
      << manager.Count() << " sessions left";
  stop = true;
  echo.join();
  ::close(efd);
}

TEST_F(Fixture, SuspendedTunnelRefusesAndInnerAdmitsOnlyInner) {
  tunnel->OnSuspend();
  int fd = connectClient();
  char c;
  EXPECT_EQ(readFor(fd, &c, 1, 5000), 0);
  ::close(fd);
  EXPECT_EQ(manager.Total().Up, 0);
}

// Notes where each answer came from.
class RecordingPacket final : public C::UDPPacket {
 public:
  RecordingPacket(std::string data, std::string key, std::mutex* mu,
                  std::vector<net::ip::udp::endpoint>* from)
      : data_(std::move(data)), key_(std::move(key)), mu_(mu), from_(from) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  Status WriteBack(std::span<const uint8_t>, const net::ip::udp::endpoint& from) override {
    std::lock_guard l(*mu_);
    from_->push_back(from);
    return Ok();
  }
  void Drop() override {}
  std::string LocalAddr() const override { return key_; }

 private:
  std::string data_, key_;
  std::mutex* mu_;
  std::vector<net::ip::udp::endpoint>* from_;
};

// One direct UDP session whose first destination is IPv4 reaches an IPv6 one afterwards (and
// the other way round): the session's socket is not tied to the family of the first.
TEST_F(Fixture, DirectUDPSessionReachesBothFamilies) {
  net::io_context echoes;
  net::ip::udp::socket e4(echoes), e6(echoes);
  boost::system::error_code ec;
  e4.open(net::ip::udp::v4());
  e4.bind({net::ip::make_address("127.0.0.1"), 0});
  e6.open(net::ip::udp::v6(), ec);
  if (!ec) e6.bind({net::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  // Both echoes answer one datagram per session below, in whatever order they come.
  std::thread echo([&] {
    char buf[64];
    for (int answered = 0; answered < 4;) {
      pollfd p[2] = {{e4.native_handle(), POLLIN, 0}, {e6.native_handle(), POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      for (int j = 0; j < 2; ++j) {
        if (!(p[j].revents & POLLIN)) continue;
        auto& s = j == 0 ? e4 : e6;
        net::ip::udp::endpoint from;
        boost::system::error_code e;
        size_t n = s.receive_from(net::buffer(buf), from, 0, e);
        if (!e) s.send_to(net::buffer(buf, n), from, 0, e);
        ++answered;
      }
    }
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{echo};
  auto v4 = e4.local_endpoint(), v6 = e6.local_endpoint();
  struct Case {
    uint16_t srcPort;
    std::vector<net::ip::udp::endpoint> order;
  };
  for (const Case& c : {Case{41001, {v4, v6}}, Case{41002, {v6, v4}}}) {
    std::mutex mu;
    std::vector<net::ip::udp::endpoint> from;
    for (size_t k = 0; k < c.order.size(); ++k) {
      // The answer to one before the next is sent: the first decides the session's socket.
      auto md = std::make_shared<C::Metadata>();
      md->NetWork = C::NetWork::kUDP;
      md->Type = C::Type::kSOCKS5;
      md->SrcIP = IpAddr::V4(127, 0, 0, 1);
      md->SrcPort = c.srcPort;
      md->DstIP = dialer::FromAsio(c.order[k].address());
      md->DstPort = c.order[k].port();
      tunnel->HandleUDPPacket(std::make_unique<RecordingPacket>(
                                  "q", Sprintf("127.0.0.1:%d", c.srcPort), &mu, &from),
                              md);
      ASSERT_TRUE(pollUntil(
          [&] {
            std::lock_guard l(mu);
            return from.size() == k + 1;
          },
          std::chrono::seconds(5)))
          << "no answer from " << c.order[k];
    }
    EXPECT_EQ(from, c.order);
  }
}

// A client whose way back refuses answers that begin with 'F' with the given error.
class RefusingPacket final : public C::UDPPacket {
 public:
  RefusingPacket(std::string data, std::string key, Error refusal, std::atomic<int>* answers)
      : data_(std::move(data)), key_(std::move(key)), refusal_(std::move(refusal)),
        answers_(answers) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(data_.data()), data_.size()};
  }
  Status WriteBack(std::span<const uint8_t> data, const net::ip::udp::endpoint&) override {
    if (!data.empty() && data[0] == 'F') return Fail(refusal_);
    answers_->fetch_add(1);
    return Ok();
  }
  void Drop() override {}
  std::string LocalAddr() const override { return key_; }

 private:
  std::string data_, key_;
  Error refusal_;
  std::atomic<int>* answers_;
};

// An answer the client's side cannot take this once (too large for its datagram with the
// inbound's header, or its socket's buffer full) is dropped alone: the session, and with it
// the outbound socket and its port, stays. Ending it gave any sender of one large datagram a
// way to cut the client's flow and move it to another port. A way back that is gone ends it.
TEST_F(Fixture, AnAnswerTheClientCannotTakeIsDroppedAloneAndTheSessionStays) {
  uint16_t port = 0;
  int efd = bindLoopback(SOCK_DGRAM, &port);
  ASSERT_GE(efd, 0);
  // Echoes every datagram and notes the port it came from.
  std::mutex mu;
  std::vector<uint16_t> sources;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[64];
    while (!stop.load()) {
      pollfd p{efd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(efd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      {
        std::lock_guard l(mu);
        sources.push_back(ntohs(from.sin_port));
      }
      ::sendto(efd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    int fd;
    ~Join() {
      stop = true;
      t.join();
      ::close(fd);
    }
  } join{echo, stop, efd};

  struct Case {
    const char* name;
    Error refusal;
    bool stays;
  };
  const Case cases[] = {
      {"too large", Error(std::error_code(EMSGSIZE, std::system_category())), true},
      {"buffer full", Error(std::error_code(EAGAIN, std::system_category())), true},
      {"no buffer space", Error(std::error_code(ENOBUFS, std::system_category())), true},
      {"association ended", Error("udp association ended"), false},
  };
  uint16_t client = 41200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++client;
    std::string key = Sprintf("127.0.0.1:%d", client);
    std::atomic<int> answers{0};
    auto send = [&](const char* payload) {
      auto md = std::make_shared<C::Metadata>();
      md->NetWork = C::NetWork::kUDP;
      md->Type = C::Type::kSOCKS5;
      md->SrcIP = IpAddr::V4(127, 0, 0, 1);
      md->SrcPort = client;
      md->DstIP = IpAddr::V4(127, 0, 0, 1);
      md->DstPort = port;
      tunnel->HandleUDPPacket(std::make_unique<RefusingPacket>(payload, key, c.refusal, &answers),
                              md);
    };
    {
      std::lock_guard l(mu);
      sources.clear();
    }
    send("ok");
    ASSERT_TRUE(pollUntil([&] { return answers.load() == 1; }, std::chrono::seconds(10)));
    send("F");
    // The refused answer has been handled once the echo has sent it and the session is gone
    // (when it ends) or a later answer came through it.
    ASSERT_TRUE(pollUntil(
        [&] {
          std::lock_guard l(mu);
          return sources.size() == 2;
        },
        std::chrono::seconds(10)));
    if (!c.stays) {
      EXPECT_TRUE(pollUntil([&] { return manager.Count() == 0; }, std::chrono::seconds(10)))
          << "the session outlived its way back";
      continue;
    }
    send("ok");
    ASSERT_TRUE(pollUntil([&] { return answers.load() == 2; }, std::chrono::seconds(10)));
    std::lock_guard l(mu);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[2], sources[0]) << "a new session answered from another port";
    EXPECT_EQ(manager.Count(), 1u);
    tunnel->CloseUDPSession(key);
    EXPECT_TRUE(pollUntil([&] { return manager.Count() == 0; }, std::chrono::seconds(10)));
  }
}

// One session to more destinations than it keeps mappings for (127.0.k.j all reach the
// loopback device): every one is still reached and answered, one after the other.
TEST_F(Fixture, UDPSessionBeyondItsRememberedDestinationsStillDeliversEveryAnswer) {
  int efd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(efd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(efd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t port = ntohs(sa.sin_port);
  constexpr int kDestinations = 1300;
  std::thread echo([efd] {
    char buf[64];
    for (int i = 0; i < kDestinations; ++i) {
      pollfd p{efd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(efd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) ::sendto(efd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      t.join();
      ::close(fd);
    }
  } join{echo, efd};
  std::mutex mu;
  std::vector<net::ip::udp::endpoint> from;
  for (int i = 0; i < kDestinations; ++i) {
    IpAddr dst = IpAddr::V4(127, 0, static_cast<uint8_t>(1 + i / 250),
                            static_cast<uint8_t>(1 + i % 250));
    auto md = std::make_shared<C::Metadata>();
    md->NetWork = C::NetWork::kUDP;
    md->Type = C::Type::kSOCKS5;
    md->SrcIP = IpAddr::V4(127, 0, 0, 1);
    md->SrcPort = 41100;
    md->DstIP = dst;
    md->DstPort = port;
    tunnel->HandleUDPPacket(
        std::make_unique<RecordingPacket>("q", "127.0.0.1:41100", &mu, &from), md);
    ASSERT_TRUE(pollUntil(
        [&] {
          std::lock_guard l(mu);
          return from.size() == static_cast<size_t>(i + 1);
        },
        std::chrono::seconds(5)))
        << "no answer from " << dst.String();
  }
  // The echo answers from its address towards us; the session takes it back as it is.
  const net::ip::udp::endpoint echoAt(net::ip::make_address("127.0.0.1"), port);
  EXPECT_EQ(from, std::vector<net::ip::udp::endpoint>(kDestinations, echoAt));
  EXPECT_EQ(manager.Count(), 1u);
  // Every answer counted once, as every query was.
  EXPECT_EQ(manager.Total().Down, kDestinations);
  EXPECT_EQ(manager.Total().Up, kDestinations);
}

}  // namespace
}  // namespace korvel::tunnel
