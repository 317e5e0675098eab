// The HTTP, SOCKS and mixed listeners against real clients: curl through every inbound kind
// to an nginx origin, a SOCKS5 UDP client against dnsmasq, with a tunnel stand-in that goes
// DIRECT.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "common/format.hpp"
#include "direct_tunnel.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/inner.hpp"
#include "listener/server.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/deadline_list.hpp"
#include "platform/net/shard_testing.hpp"
#include "../common/running.hpp"
#include "peers.hpp"

namespace korvel::listener {
namespace {

using testing::DirectTunnel;
using testing::RunCmd;
namespace net = boost::asio;

class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx();
    dns_ = new testing::Dnsmasq();
    ctx_ = new testing::RunningContext(2);
    io_ = &ctx_->Io();
    tunnel_ = new DirectTunnel(io_->get_executor());

    InboundSettings s;
    s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
    SetSettings(s);
  }
  static void TearDownTestSuite() {
    ctx_->Stop();
    delete tunnel_;
    delete ctx_;
    delete dns_;
    delete nginx_;
  }

  Env env() { return Env{io_->get_executor(), tunnel_}; }

  // A listener on 127.0.0.1 with a system-chosen port; UDP relay beside SOCKS and mixed.
  struct Running {
    ListenerPtr tcp, udp;
    std::string addr;
    ~Running() {
      if (tcp) tcp->Close();
      if (udp) udp->Close();
    }
  };
  std::unique_ptr<Running> start(Kind kind, AuthStorePtr store = nullptr,
                                 inbound::Additions adds = {}) {
    // The system picks the TCP port; the same UDP port may belong to another process's socket
    // already, and then the pair is tried again.
    for (int attempt = 0;; ++attempt) {
      auto r = std::make_unique<Running>();
      AuthServer cfg;
      cfg.Listen = "127.0.0.1:0";
      cfg.Store = store;
      auto assoc = std::make_shared<UDPAssociations>();
      auto tcp = NewTCP(kind, env(), {}, adds, cfg, kind == Kind::kHTTP ? nullptr : assoc);
      EXPECT_TRUE(tcp) << (tcp ? "" : tcp.error().Text());
      if (!tcp) return r;
      r->tcp = *tcp;
      r->addr = r->tcp->Address();
      if (kind == Kind::kHTTP) return r;
      cfg.Listen = r->addr;
      auto udp = NewUDP(env(), {}, adds, cfg, assoc);
      if (!udp && attempt < 20) continue;
      EXPECT_TRUE(udp) << (udp ? "" : udp.error().Text());
      if (udp) r->udp = *udp;
      return r;
    }
  }

  static std::string curl(const std::string& args, const std::string& path = "/small",
                          const std::string& host = "127.0.0.1") {
    return RunCmd(
        Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' %s "
                "http://%s:%d%s 2>/dev/null",
                args, host, nginx_->Port, path));
  }
  static std::string curlBody(const std::string& args, const std::string& path) {
    return RunCmd(Sprintf("curl -sS --max-time 10 %s http://127.0.0.1:%d%s 2>/dev/null", args,
                          nginx_->Port, path));
  }

  static inline testing::Nginx* nginx_ = nullptr;
  static inline testing::Dnsmasq* dns_ = nullptr;
  static inline net::io_context* io_ = nullptr;
  static inline testing::RunningContext* ctx_ = nullptr;
  static inline DirectTunnel* tunnel_ = nullptr;
};

TEST_F(ListenerTest, CurlThroughEveryInboundKind) {
  ASSERT_TRUE(nginx_->Ready);
  auto http = start(Kind::kHTTP);
  auto socks = start(Kind::kSocks);
  auto mixed = start(Kind::kMixed);
  struct Case {
    std::string name, args, host;
  };
  std::vector<Case> cases;
  for (auto* l : {http.get(), mixed.get()}) {
    cases.push_back({"http forward " + l->addr, "-x http://" + l->addr, "127.0.0.1"});
    cases.push_back({"http forward by name " + l->addr, "-x http://" + l->addr, "localhost"});
    cases.push_back({"http CONNECT " + l->addr, "-p -x http://" + l->addr, "127.0.0.1"});
  }
  for (auto* l : {socks.get(), mixed.get()}) {
    cases.push_back({"socks4 " + l->addr, "--socks4 " + l->addr, "127.0.0.1"});
    cases.push_back({"socks4a " + l->addr, "--socks4a " + l->addr, "localhost"});
    cases.push_back({"socks5 " + l->addr, "--socks5 " + l->addr, "127.0.0.1"});
    cases.push_back({"socks5-hostname " + l->addr, "--socks5-hostname " + l->addr, "localhost"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(curl(c.args, "/small", c.host), "200") << c.name;
  }
  // The bytes arrive intact, through a forwarded and a tunnelled request alike.
  EXPECT_EQ(curlBody("-x http://" + http->addr, "/small"), std::string(64, 's'));
  EXPECT_EQ(curlBody("-p -x http://" + mixed->addr, "/small"), std::string(64, 's'));
  EXPECT_EQ(curlBody("--socks5 " + socks->addr, "/big").size(), size_t{1} << 20);
  EXPECT_EQ(curlBody("-x http://" + http->addr, "/big").size(), size_t{1} << 20);

  // Every connection carried the default listener identity and the right inbound type.
  bool sawHTTPS = false, sawSocks4 = false, sawSocks5Name = false;
  for (const auto& m : tunnel_->Seen()) {
    EXPECT_TRUE(m.InName == "DEFAULT-HTTP" || m.InName == "DEFAULT-SOCKS" ||
                m.InName == "DEFAULT-MIXED")
        << m.InName;
    EXPECT_TRUE(m.SrcIP.IsLoopback());
    sawHTTPS |= m.Type == constant::Type::kHTTPS;
    sawSocks4 |= m.Type == constant::Type::kSOCKS4 && m.Host == "localhost";
    sawSocks5Name |= m.Type == constant::Type::kSOCKS5 && m.Host == "localhost";
  }
  EXPECT_TRUE(sawHTTPS && sawSocks4 && sawSocks5Name);
}

TEST_F(ListenerTest, KeepAliveReusesOneClientConnection) {
  auto http = start(Kind::kHTTP);
  // Two URLs on one curl command line share the proxy connection when it is kept alive.
  std::string out = RunCmd(Sprintf(
      "curl -sS --max-time 10 -o /dev/null -o /dev/null -w '%%{num_connects} ' -x http://%s "
      "http://127.0.0.1:%d/small http://127.0.0.1:%d/small",
      http->addr, nginx_->Port, nginx_->Port));
  EXPECT_EQ(out, "1 0 ");
  // Host header forwarded without the default port.
  EXPECT_EQ(curlBody("-x http://" + http->addr, "/echo-host"),
            Sprintf("127.0.0.1:%d", nginx_->Port));
}

TEST_F(ListenerTest, PasswordsAreChecked) {
  auto store = NewAuthStore(NewAuthenticator({{"alice", "s3cret"}, {"bob", ""}}));
  inbound::Additions adds = {inbound::WithInName("private")};
  auto http = start(Kind::kHTTP, store, adds);
  auto mixed = start(Kind::kMixed, store, adds);
  struct Case {
    std::string args, want;
  } cases[] = {
      {"-x http://" + http->addr, "407"},
      {"-x http://" + http->addr + " --proxy-user alice:wrong", "403"},
      {"-x http://" + http->addr + " --proxy-user alice:s3cret", "200"},
      {"-p -x http://" + mixed->addr + " --proxy-user alice:s3cret", "200"},
      {"--socks5 " + mixed->addr + " --proxy-user alice:s3cret", "200"},
      {"--socks5 " + mixed->addr + " --proxy-user alice:wrong", "000"},
      {"--socks5 " + mixed->addr, "000"},
      // SOCKS4 carries only a user id: it passes only for a user with an empty password.
      {"--socks4 " + mixed->addr + " --proxy-user bob:", "200"},
      {"--socks4 " + mixed->addr + " --proxy-user alice:", "000"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(c.args), c.want) << c.args;
  // A refused CONNECT shows in curl's CONNECT status.
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_connect}' -p -x "
                           "http://%s --proxy-user alice:wrong http://127.0.0.1:%d/small",
                           mixed->addr, nginx_->Port)),
            "403");

  // Only verified names reach the tunnel.
  for (const auto& m : tunnel_->Seen()) {
    if (m.InName == "private") {
      EXPECT_TRUE(m.InUser == "alice" || m.InUser == "bob") << m.InUser;
    }
  }
}

TEST_F(ListenerTest, AdmissionListsRefuseClients) {
  auto http = start(Kind::kHTTP);
  InboundSettings s;
  s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0")};
  s.LanDisAllowedIPs = {*Prefix::Parse("127.0.0.0/8")};
  SetSettings(s);
  EXPECT_EQ(curl("-x http://" + http->addr), "000");
  // A listener with its own users skips the admission lists.
  auto priv = start(Kind::kHTTP, NewAuthStore(NewAuthenticator({{"u", "p"}})),
                    {inbound::WithInName("own")});
  EXPECT_EQ(curl("-x http://" + priv->addr + " --proxy-user u:p"), "200");
  s.LanDisAllowedIPs.clear();
  SetSettings(s);
  EXPECT_EQ(curl("-x http://" + http->addr), "200");
  s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
  SetSettings(s);
}

TEST_F(ListenerTest, SkipAuthPrefixesServeWithoutCredentials) {
  SetAuthUsers({{"carol", "pw"}});
  auto http = start(Kind::kHTTP);
  EXPECT_EQ(curl("-x http://" + http->addr), "407");
  auto s = *Settings();
  s.SkipAuthPrefixes = {*Prefix::Parse("127.0.0.1/32")};
  SetSettings(s);
  EXPECT_EQ(curl("-x http://" + http->addr), "200");
  s.SkipAuthPrefixes.clear();
  SetSettings(s);
  SetAuthUsers({});
}

// One acceptor per shard on one port, connections steered to the shard of the processor
// that received them (as the core does with its pinned shards): every connection is served,
// on one of the shards' threads.
TEST_F(ListenerTest, ShardedListenerSteeredByProcessorServesEveryConnection) {
  ASSERT_TRUE(nginx_->Ready);
  std::vector<std::unique_ptr<testing::RunningContext>> shards;
  Env e = env();
  for (int i = 0; i < 3; ++i) {
    shards.push_back(std::make_unique<testing::RunningContext>(1));
    e.Shards.push_back(shards.back()->Executor());
  }
  e.SteerByCPU = true;
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  auto l = NewTCP(Kind::kMixed, e, {}, {}, cfg, nullptr);
  ASSERT_TRUE(l) << l.error().Text();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(curl((i % 2 ? "--socks5 " : "-x http://") + (*l)->Address()), "200") << i;
  }
  (*l)->Close();
  for (auto& s : shards) s->Stop();
}

// udp_client.py through the SOCKS5 relay of the listener on `port`: its output and status.
std::string udpClient(const std::string& port, uint16_t dnsPort, int* rc,
                      const std::string& credentials = "") {
  return RunCmd(Sprintf("python3 %s %s %d %s", KORVEL_LISTENER_TEST_DIR "/udp_client.py", port,
                        dnsPort, credentials),
                rc);
}

TEST_F(ListenerTest, Socks5UDPOnlyForAssociatedClients) {
  ASSERT_TRUE(dns_->Ready);
  auto socks = start(Kind::kSocks);
  auto port = socks->tcp->Address().substr(socks->tcp->Address().rfind(':') + 1);
  size_t before = tunnel_->UDPPackets();
  int rc = -1;
  std::string out = udpClient(port, dns_->Port, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "10.1.2.3\n");
  // The stray datagram was read before the associated one and never reached the tunnel.
  EXPECT_EQ(tunnel_->UDPPackets() - before, 1u);

  // With users, an association needs a good password first.
  auto store = NewAuthStore(NewAuthenticator({{"dave", "pw"}}));
  auto priv = start(Kind::kMixed, store, {inbound::WithInName("udp-private")});
  auto pport = priv->addr.substr(priv->addr.rfind(':') + 1);
  out = udpClient(pport, dns_->Port, &rc, "dave nope");
  EXPECT_EQ(rc, 3) << out;
  out = udpClient(pport, dns_->Port, &rc, "dave pw");
  EXPECT_EQ(rc, 0) << out;
  bool sawUser = false;
  for (const auto& m : tunnel_->Seen()) {
    sawUser |= m.NetWork == constant::NetWork::kUDP && m.InUser == "dave";
  }
  EXPECT_TRUE(sawUser);
}

// Binds a UDP socket to the port with the given reuse option, in a child that runs as
// another user (nobody) when the test may switch users. The exit status is the bind's errno
// (0: the port was taken).
int bindAsOtherUser(uint16_t port, int reuseOption) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, reuseOption, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::_exit(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Another local user cannot bind the relay's port beside it (and so take the datagrams meant
// for associated clients), whichever reuse option it asks for; the clients are still served.
TEST_F(ListenerTest, Socks5RelayPortIsNotSharedWithOtherSockets) {
  ASSERT_TRUE(dns_->Ready);
  auto socks = start(Kind::kSocks);
  auto port = socks->addr.substr(socks->addr.rfind(':') + 1);
  for (int opt : {SO_REUSEADDR, SO_REUSEPORT}) {
    EXPECT_EQ(bindAsOtherUser(static_cast<uint16_t>(std::stoi(port)), opt), EADDRINUSE)
        << (opt == SO_REUSEADDR ? "SO_REUSEADDR" : "SO_REUSEPORT");
  }
  int rc = -1;
  std::string out = udpClient(port, dns_->Port, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "10.1.2.3\n");
}

// Raw exchanges for the protocol corners curl does not reach.
struct RawClient {
  net::io_context io;
  net::ip::tcp::socket s{io};
  explicit RawClient(const std::string& addr) {
    auto colon = addr.rfind(':');
    s.connect({net::ip::make_address(addr.substr(0, colon)),
               static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))});
  }
  void send(std::string_view bytes) { net::write(s, net::buffer(bytes.data(), bytes.size())); }
  // Everything until the peer closes (bounded by the socket's 10 s receive timeout).
  std::string readAll() {
    struct timeval tv {
      10, 0
    };
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) {
      size_t n = s.read_some(net::buffer(buf), ec);
      out.append(buf, n);
    }
    return out;
  }
  std::string readN(size_t n) {
    std::string out(n, '\0');
    net::read(s, net::buffer(out));
    return out;
  }
  // True when the proxy ended the connection (end of stream or reset) before the socket's
  // 10 s receive timeout; what arrived before is skipped.
  bool endedByPeer() {
    struct timeval tv {
      10, 0
    };
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(net::buffer(buf), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
};

// A client that stays silent in the middle of its handshake, or between requests on a kept
// HTTP connection, is dropped once the handshake time is over; a connection handed to the
// tunnel before then is not.
TEST_F(ListenerTest, SilentClientsAreDroppedAfterTheHandshakeTime) {
  SetHandshakeTimeout(std::chrono::milliseconds(200));
  auto http = start(Kind::kHTTP);
  auto socks = start(Kind::kSocks);
  auto mixed = start(Kind::kMixed);
  std::string origin = Sprintf("127.0.0.1:%d", nginx_->Port);
  std::string connectReq("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  connectReq.push_back(static_cast<char>(nginx_->Port >> 8));
  connectReq.push_back(static_cast<char>(nginx_->Port & 0xff));

  // Relayed before the deadline: must outlive it.
  RawClient relayed(socks->addr);
  relayed.send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(relayed.readN(2), std::string("\x05\x00", 2));
  relayed.send(connectReq);
  ASSERT_EQ(relayed.readN(10).substr(0, 2), std::string("\x05\x00", 2));

  struct silent {
    const char* name;
    std::string addr;
    std::string sent;
    size_t answer;  // bytes of answer to read before going silent
  };
  const silent cases[] = {
      {"socks, nothing sent", socks->addr, "", 0},
      {"socks5, half a greeting", socks->addr, std::string("\x05\x02", 2), 0},
      {"socks5, no request after the greeting", socks->addr, std::string("\x05\x01\x00", 3), 2},
      {"socks4, half a request", socks->addr, std::string("\x04\x01\x00", 3), 0},
      {"mixed, nothing sent", mixed->addr, "", 0},
      {"http, half a head", http->addr, "GET http://" + origin + "/small HTTP/1.1\r\n", 0},
      {"mixed http, half a head", mixed->addr, "GET http://" + origin + "/small HTTP/1.1\r\n", 0},
  };
  for (const auto& c : cases) {
    RawClient client(c.addr);
    if (!c.sent.empty()) client.send(c.sent);
    if (c.answer) client.readN(c.answer);
    EXPECT_TRUE(client.endedByPeer()) << c.name;
  }
  {
    // Idle after one answered request on a kept connection.
    RawClient client(http->addr);
    client.send(Sprintf("GET http://%s/small HTTP/1.1\r\nHost: %s\r\nProxy-Connection: "
                        "keep-alive\r\n\r\n",
                        origin, origin));
    EXPECT_TRUE(client.endedByPeer());
  }
  // The deadlines above have passed for the relayed connection too: it still works.
  relayed.send(Sprintf("GET /small HTTP/1.0\r\nHost: %s\r\n\r\n", origin));
  EXPECT_NE(relayed.readAll().find(std::string(64, 's')), std::string::npos);
  SetHandshakeTimeout(std::chrono::seconds(30));
}

// On per-core contexts (as the engine runs its listeners) the handshake deadline is an entry
// of the thread's deadline list: the 30 s deadline still drops a silent client, and not
// before its time (here with the list's clock moved by the test).
TEST_F(ListenerTest, OnPerCoreThreadsSilentClientsAreDroppedAtThirtySeconds) {
  SetHandshakeTimeout(std::chrono::seconds(30));
  Env e = env();
  e.Shards = {platform::TestShard().get_executor()};
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  auto tcp = NewTCP(Kind::kSocks, e, {}, {}, cfg, nullptr);
  ASSERT_TRUE(tcp) << tcp.error().Text();
  const std::string addr = (*tcp)->Address();
  std::string connectReq("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  connectReq.push_back(static_cast<char>(nginx_->Port >> 8));
  connectReq.push_back(static_cast<char>(nginx_->Port & 0xff));
  // Greeted (so their deadlines are armed), then silent.
  RawClient late(addr), silent(addr), relayed(addr);
  for (RawClient* c : {&late, &silent, &relayed}) {
    c->send(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(c->readN(2), std::string("\x05\x00", 2));
  }
  relayed.send(connectReq);
  ASSERT_EQ(relayed.readN(10).substr(0, 2), std::string("\x05\x00", 2));
  platform::FireListedDeadlinesForTesting(std::chrono::seconds(29));
  // Still served at 29 s.
  late.send(connectReq);
  ASSERT_EQ(late.readN(10).substr(0, 2), std::string("\x05\x00", 2));
  platform::FireListedDeadlinesForTesting(std::chrono::seconds(31));
  EXPECT_TRUE(silent.endedByPeer());
  // Handed on before the deadline: both still relay.
  for (RawClient* c : {&relayed, &late}) {
    c->send(Sprintf("GET /small HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n", nginx_->Port));
    EXPECT_NE(c->readAll().find(std::string(64, 's')), std::string::npos);
  }
  (*tcp)->Close();
}

TEST_F(ListenerTest, ProtocolCorners) {
  auto http = start(Kind::kHTTP);
  auto socks = start(Kind::kSocks);
  std::string origin = Sprintf("127.0.0.1:%d", nginx_->Port);
  {
    // CONNECT from an HTTP/1.0 client is answered in 1.0.
    RawClient c(http->addr);
    c.send(Sprintf("CONNECT %s HTTP/1.0\r\n\r\n", origin));
    EXPECT_EQ(c.readN(39), "HTTP/1.0 200 Connection established\r\n\r\n");
  }
  {
    // "Connection: keep-alive" without "Proxy-Connection" does not keep the proxy connection.
    RawClient c(http->addr);
    c.send(Sprintf("GET http://%s/small HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n",
                   origin, origin));
    std::string all = c.readAll();  // returns only because the proxy closed
    EXPECT_NE(all.find("HTTP/1.1 200"), std::string::npos) << all;
    EXPECT_NE(all.find(std::string(64, 's')), std::string::npos);
  }
  {
    // A request without an absolute URL is refused with 400.
    RawClient c(http->addr);
    c.send("GET /small HTTP/1.1\r\nHost: example\r\n\r\n");
    EXPECT_EQ(c.readAll().substr(0, 12), "HTTP/1.1 400");
  }
  {
    // SOCKS5 BIND: the connection closes without a reply.
    RawClient c(socks->addr);
    c.send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(c.readN(2), std::string("\x05\x00", 2));
    c.send(std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    EXPECT_EQ(c.readAll(), "");
  }
  {
    // Offering only user/password to a listener without users: any pair passes and the name
    // is recorded.
    RawClient c(socks->addr);
    c.send(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(c.readN(2), std::string("\x05\x02", 2));
    c.send(std::string("\x01\x04zoe!\x01x", 8));
    EXPECT_EQ(c.readN(2), std::string("\x01\x00", 2));
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    req.push_back(static_cast<char>(nginx_->Port >> 8));
    req.push_back(static_cast<char>(nginx_->Port & 0xff));
    c.send(req);
    EXPECT_EQ(c.readN(10).substr(0, 4), std::string("\x05\x00\x00\x01", 4));
    c.send(Sprintf("GET /small HTTP/1.0\r\nHost: %s\r\n\r\n", origin));
    EXPECT_NE(c.readAll().find(std::string(64, 's')), std::string::npos);
    bool sawZoe = false;
    for (const auto& m : tunnel_->Seen()) sawZoe |= m.InUser == "zoe!";
    EXPECT_TRUE(sawZoe);
  }
  {
    // The mixed port picks the protocol by the first byte; an unknown byte on a SOCKS port
    // ends the connection.
    RawClient c(socks->addr);
    c.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readAll(), "");
  }
}

// An exception that leaves the tunnel (a stand-in that throws, as a failing library would)
// ends only the connection it came from: that client sees its connection closed, one error
// line names the connection, and the listener serves the next client.
TEST_F(ListenerTest, ExceptionInTheTunnelEndsOnlyThatConnection) {
  auto http = start(Kind::kHTTP);
  auto socks = start(Kind::kSocks);
  constexpr uint16_t kThrows = 9;
  tunnel_->throwPort = kThrows;
  auto sub = log::Subscribe().value();
  std::string socks5(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00", 12) +
                     static_cast<char>(kThrows));
  struct Case {
    const char* name;
    std::string addr, request;
  };
  const std::vector<Case> cases = {
      {"HTTP CONNECT", http->addr, Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n", kThrows)},
      {"HTTP forward", http->addr,
       Sprintf("GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", kThrows,
               kThrows)},
      {"SOCKS5", socks->addr, socks5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(c.addr);
    cl.send(c.request);
    EXPECT_TRUE(cl.endedByPeer());
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.empty() && std::chrono::steady_clock::now() < until) {
      auto ev = sub->ReceiveFor(std::chrono::milliseconds(100));
      if (ev && ev->LogLevel == log::Level::kError) line = ev->Payload;
    }
    EXPECT_NE(line.find("127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(" ended by an exception: stand-in failure"), std::string::npos) << line;
    EXPECT_EQ(curl("-x http://" + http->addr), "200");
    EXPECT_EQ(curl("--socks5 " + socks->addr), "200");
  }
  log::UnSubscribe(sub);
  tunnel_->throwPort = 0;
}

TEST_F(ListenerTest, EngineInternalConnections) {
  EXPECT_TRUE(Is(HandleTcp(nullptr, io_->get_executor(), "127.0.0.1:1", "").error(),
                 kErrTunnelUninitialized));
  EXPECT_FALSE(HandleTcp(tunnel_, io_->get_executor(), "no-port", ""));
  auto conn = HandleTcp(tunnel_, io_->get_executor(), Sprintf("localhost:%d", nginx_->Port), "p1");
  ASSERT_TRUE(conn) << conn.error().Text();
  // Drive the returned end from a coroutine on its executor.
  std::promise<std::string> got;
  net::co_spawn((*conn)->GetExecutor(),
                [&]() -> net::awaitable<void> {
                  std::string req = "GET /small HTTP/1.0\r\nHost: localhost\r\n\r\n";
                  co_await (*conn)->Write(net::buffer(req));
                  std::string out;
                  char buf[4096];
                  while (true) {
                    auto r = co_await (*conn)->ReadSome(net::buffer(buf));
                    out.append(buf, r.N);
                    if (r.Ec) break;
                  }
                  (*conn)->Close();
                  got.set_value(out);
                },
                net::detached);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(fut.get().find(std::string(64, 's')), std::string::npos);
  bool sawInner = false;
  for (const auto& m : tunnel_->Seen()) {
    sawInner |= m.Type == constant::Type::kINNER && m.Process == "korvel" && m.SpecialProxy == "p1";
  }
  EXPECT_TRUE(sawInner);
}

TEST_F(ListenerTest, ShardedAcceptorsShareOnePort) {
  // Two single-threaded contexts, each accepting on the same port.
  std::vector<std::unique_ptr<net::io_context>> shards;
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  Env e = env();
  for (int i = 0; i < 2; ++i) {
    shards.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*shards.back()));
    e.Shards.push_back(shards.back()->get_executor());
  }
  for (auto& sh : shards) threads.emplace_back([io = sh.get()] { io->run(); });
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  auto assoc = std::make_shared<UDPAssociations>();
  auto l = NewTCP(Kind::kMixed, e, {}, {}, cfg, assoc);
  ASSERT_TRUE(l) << l.error().Text();
  std::string addr = (*l)->Address();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(curl("--socks5 " + addr), "200");
    EXPECT_EQ(curl("-p -x http://" + addr), "200");
  }
  (*l)->Close();
  // Closed on every shard: the port is free for a plain listener again.
  cfg.Listen = addr;
  auto again = NewTCP(Kind::kMixed, env(), {}, {}, cfg, nullptr);
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->Close();
  guards.clear();
  for (auto& t : threads) t.join();
}

TEST_F(ListenerTest, CloseFreesThePortAtOnce) {
  auto http = start(Kind::kHTTP);
  std::string addr = http->addr;
  http->tcp->Close();
  AuthServer cfg;
  cfg.Listen = addr;
  auto again = NewTCP(Kind::kHTTP, env(), {}, {}, cfg, nullptr);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Address(), addr);
  EXPECT_EQ(curl("-x http://" + addr), "200");
  (*again)->Close();
}

}  // namespace
}  // namespace korvel::listener
