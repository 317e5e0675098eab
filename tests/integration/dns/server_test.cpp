// The DNS server asked by dig and kdig (and raw sockets for what they cannot send), answering
// through a resolver whose upstream is dnsmasq or a table-driven fake.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "dns/ldns.hpp"
#include "dns/server.hpp"
#include "dns/service.hpp"
#include "dns/testing.hpp"
#include "../common/running.hpp"
#include "dns_peers.hpp"
#include "platform/net/deadline.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::dns {
namespace {

using namespace std::chrono_literals;
using korvel::testing::RunCmd;

// Two single-threaded I/O contexts (each gets a UDP socket) and a shared one. They are stopped
// and their threads joined when the tests end, and kept (never destroyed) for what may still
// hold their executors.
struct Env : ::testing::Environment {
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  static ServerEnv& Get() {
    static ServerEnv env;
    return env;
  }
  std::vector<net::io_context*> contexts;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  net::io_context* start(int threadCount) {
    auto* io = new net::io_context(threadCount);
    if (threadCount == 1) platform::RegisterSingleThreaded(*io);
    contexts.push_back(io);
    guards.emplace_back(io->get_executor());
    for (int i = 0; i < threadCount; ++i) threads.emplace_back([io] { io->run(); });
    return io;
  }
  void SetUp() override {
    auto* shared = start(2);
    tunnel::InitDefault(shared->get_executor());
    Get().Shared = shared->get_executor();
    for (int i = 0; i < 2; ++i) Get().Shards.push_back(start(1)->get_executor());
  }
  void TearDown() override {
    guards.clear();
    for (auto* io : contexts) io->stop();
    for (auto& t : threads) t.join();
  }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Env);

std::shared_ptr<Service> serviceFor(std::vector<NameServer> upstream) {
  ResolverConfig rc;
  rc.Main = std::move(upstream);
  auto rs = NewResolver(rc);
  EXPECT_TRUE(rs);
  Enhancer::Options eo;
  return std::make_shared<Service>(rs->Main, std::make_shared<Enhancer>(eo));
}

NameServer udpAt(uint16_t port) {
  NameServer ns;
  ns.Addr = "127.0.0.1:" + std::to_string(port);
  return ns;
}

struct ServerTest : ::testing::Test {
  uint16_t port = 0;
  std::string listen;
  void TearDown() override { ReCreateServer("", 0, nullptr, Env::Get()); }
  // Starts the server on a free port. A port found free can be taken by another program
  // before the server binds it (tests run side by side): then another one is tried.
  void serve(std::shared_ptr<Service> svc) {
    for (int i = 0; i < 20; ++i) {
      port = korvel::testing::FreePort(true);
      listen = "127.0.0.1:" + std::to_string(port);
      ReCreateServer(listen, 0, svc, Env::Get());
      auto r = RunningServer();
      if (r.UDP == listen && r.TCP == listen) return;
    }
    ADD_FAILURE() << "no port for the server";
  }
  std::string dig(const std::string& args) {
    return RunCmd("dig @127.0.0.1 -p " + std::to_string(port) + " +time=10 +tries=1 " + args +
                  " 2>&1");
  }
};

// A socket that sends one raw message to the server and waits for its reply.
struct Raw {
  int fd;
  explicit Raw(bool tcp = false) : fd(::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0)) {}
  ~Raw() { ::close(fd); }
  sockaddr_in at(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void send(uint16_t port, const std::vector<uint8_t>& m) {
    auto a = at(port);
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::vector<uint8_t>> recv(int ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> b(65535);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n <= 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
};

std::vector<uint8_t> packed(const char* name, uint16_t id, uint16_t type = kTypeA) {
  Msg q = std::move(*NewQuery(name, type));
  SetId(*q, id);
  return *Pack(*q);
}

TEST_F(ServerTest, DigAndKdigOverUDPAndTCP) {
  korvel::testing::DnsmasqServer dm({"/srv.korvel.lan/10.20.30.40"});
  ASSERT_TRUE(dm.Ready);
  serve(serviceFor({udpAt(dm.Port)}));
  auto bound = RunningServer();
  EXPECT_EQ(bound.UDP, listen);
  EXPECT_EQ(bound.TCP, listen);
  EXPECT_EQ(dig("+short srv.korvel.lan"), "10.20.30.40\n");
  EXPECT_EQ(dig("+tcp +short srv.korvel.lan"), "10.20.30.40\n");
  // Answered from the cache the second time (the wire path), flags as a cached answer has.
  auto again = dig("srv.korvel.lan");
  EXPECT_NE(again.find("flags: qr aa rd ra"), std::string::npos) << again;
  EXPECT_EQ(dm.QueriesFor("srv.korvel.lan"), 1);
  EXPECT_EQ(RunCmd("kdig @127.0.0.1 -p " + std::to_string(port) + " +short srv.korvel.lan"),
            "10.20.30.40\n");
  EXPECT_EQ(RunCmd("kdig @127.0.0.1 -p " + std::to_string(port) + " +tcp +short srv.korvel.lan"),
            "10.20.30.40\n");
}

TEST_F(ServerTest, ServfailWithTheQueryId) {
  // The only upstream refuses everything.
  auto fake = testing::FakeServer::Make("refuser");
  fake->Set("nowhere.korvel.lan", kTypeA, {}, 60, kRcodeRefused);
  serve(serviceFor({testing::Fake("refuser")}));
  auto out = dig("nowhere.korvel.lan");
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
  Raw raw;
  raw.send(port, packed("nowhere.korvel.lan", 0xBEEF));
  auto r = raw.recv();
  ASSERT_TRUE(r);
  auto m = Unpack(*r);
  ASSERT_TRUE(m);
  EXPECT_EQ(Id(**m), 0xBEEF);
  EXPECT_EQ(Rcode(**m), kRcodeServFail);
  EXPECT_EQ(QNameNoDot(**m), "nowhere.korvel.lan");
}

TEST_F(ServerTest, TruncatesToTheClientsSize) {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 40; ++i) hosts.push_back("10.0.2." + std::to_string(i) + " many.korvel.lan");
  korvel::testing::DnsmasqServer dm({}, hosts);
  ASSERT_TRUE(dm.Ready);
  serve(serviceFor({udpAt(dm.Port)}));
  for (int round = 0; round < 2; ++round) {  // a miss, then a cache hit
    auto small = dig("+noedns +ignore many.korvel.lan");
    EXPECT_NE(small.find(" tc"), std::string::npos) << small;
    auto size = small.find("MSG SIZE  rcvd: ");
    ASSERT_NE(size, std::string::npos);
    EXPECT_LE(std::stoi(small.substr(size + 16)), 512) << small;
    auto big = dig("+bufsize=4096 +short many.korvel.lan");
    EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 40) << big;
    // dig retries a truncated answer over TCP and gets all of it.
    auto retried = dig("+noedns +short many.korvel.lan");
    EXPECT_EQ(std::count(retried.begin(), retried.end(), '\n'), 40) << retried;
  }
}

TEST_F(ServerTest, RepliesDroppedOtherOpcodesNotImplemented) {
  korvel::testing::DnsmasqServer dm({"/op.korvel.lan/10.1.1.1"});
  ASSERT_TRUE(dm.Ready);
  serve(serviceFor({udpAt(dm.Port)}));
  Raw raw;
  auto reply = packed("op.korvel.lan", 0x1111);
  reply[2] |= 0x80;  // QR: a reply, never answered
  raw.send(port, reply);
  raw.send(port, packed("op.korvel.lan", 0x2222));
  auto r = raw.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(Id(**Unpack(*r)), 0x2222);
  auto status = packed("op.korvel.lan", 0x3333);
  status[2] = static_cast<uint8_t>((status[2] & 0x87) | (2 << 3));  // opcode STATUS
  raw.send(port, status);
  r = raw.recv();
  ASSERT_TRUE(r);
  auto m = Unpack(*r);
  ASSERT_TRUE(m);
  EXPECT_EQ(Id(**m), 0x3333);
  EXPECT_EQ(Rcode(**m), kRcodeNotImp);
}

TEST_F(ServerTest, PipelinedTCPQueriesAnsweredInOrder) {
  auto fake = testing::FakeServer::Make("pipe");
  fake->Set("slow.korvel.lan", kTypeA, {"10.0.0.1"}, 60, 0, 300ms);
  fake->Set("fast.korvel.lan", kTypeA, {"10.0.0.2"}, 60);
  serve(serviceFor({testing::Fake("pipe")}));
  Raw tcp(true);
  auto a = tcp.at(port);
  ASSERT_EQ(::connect(tcp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<uint8_t> both;
  for (auto q : {packed("slow.korvel.lan", 1), packed("fast.korvel.lan", 2)}) {
    both.push_back(static_cast<uint8_t>(q.size() >> 8));
    both.push_back(static_cast<uint8_t>(q.size()));
    both.insert(both.end(), q.begin(), q.end());
  }
  ASSERT_EQ(::send(tcp.fd, both.data(), both.size(), 0), ssize_t(both.size()));
  std::vector<uint8_t> in;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<uint16_t> ids;
  while (ids.size() < 2 && std::chrono::steady_clock::now() - t0 < 20s) {
    auto chunk = tcp.recv();
    if (!chunk) break;
    in.insert(in.end(), chunk->begin(), chunk->end());
    while (in.size() >= 2 && in.size() >= 2u + (size_t(in[0]) << 8 | in[1])) {
      size_t n = size_t(in[0]) << 8 | in[1];
      auto m = Unpack(std::span<const uint8_t>(in.data() + 2, n));
      ASSERT_TRUE(m);
      ids.push_back(Id(**m));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(2 + n));
    }
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2}));
}

// A TCP client that sends queries and never reads its answers: once the answers fill both
// socket buffers the server gives the connection up instead of holding it (and megabytes
// of queued answers) for as long as the client stays connected.
TEST_F(ServerTest, TCPClientThatNeverReadsIsDisconnected) {
  auto fake = testing::FakeServer::Make("bulky");
  std::vector<std::string> many;
  for (int i = 1; i <= 200; ++i) many.push_back("10.3.0." + std::to_string(i));
  fake->Set("bulky.korvel.lan", kTypeA, many, 60);
  serve(serviceFor({testing::Fake("bulky")}));
  Raw tcp(true);
  int small = 4096;
  ::setsockopt(tcp.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto a = tcp.at(port);
  ASSERT_EQ(::connect(tcp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<uint8_t> frames;
  for (int i = 0; i < 4000; ++i) {
    auto q = packed("bulky.korvel.lan", static_cast<uint16_t>(i));
    frames.push_back(static_cast<uint8_t>(q.size() >> 8));
    frames.push_back(static_cast<uint8_t>(q.size()));
    frames.insert(frames.end(), q.begin(), q.end());
  }
  // As much as the socket takes without blocking; the answers (3 kB each) outgrow the buffers.
  size_t sent = 0;
  while (sent < frames.size()) {
    ssize_t n = ::send(tcp.fd, frames.data() + sent, frames.size() - sent, MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_GT(sent, 0u);
  auto deadline = std::chrono::steady_clock::now() + 40s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    ASSERT_EQ(::getsockopt(tcp.fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
    closed = ti.tcpi_state != TCP_ESTABLISHED;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed) << "the server still holds a connection whose client never reads";
}

TEST_F(ServerTest, NoPortNoServerAndSocketsKeptOnReapply) {
  auto svc = serviceFor({udpAt(1)});
  for (std::string bad : {":0", "127.0.0.1", "127.0.0.1:0", ""}) {
    ReCreateServer(bad, 0, svc, Env::Get());
    EXPECT_EQ(RunningServer().UDP, "") << bad;
    EXPECT_EQ(RunningServer().TCP, "") << bad;
  }
  serve(svc);
  auto inodes = korvel::testing::ListenInodes(port);
  ASSERT_EQ(inodes.size(), 1u);
  korvel::testing::DnsmasqServer dm({"/keep.korvel.lan/10.9.9.9"});
  ASSERT_TRUE(dm.Ready);
  // Same address, new service: the same sockets answer with it.
  ReCreateServer(listen, 0, serviceFor({udpAt(dm.Port)}), Env::Get());
  EXPECT_EQ(korvel::testing::ListenInodes(port), inodes);
  EXPECT_EQ(dig("+short keep.korvel.lan"), "10.9.9.9\n");
  // Another address: the old sockets close.
  uint16_t other = korvel::testing::FreePort(true);
  ReCreateServer("127.0.0.1:" + std::to_string(other), 0, svc, Env::Get());
  EXPECT_TRUE(korvel::testing::ListenInodes(port).empty());
  EXPECT_EQ(korvel::testing::ListenInodes(other).size(), 1u);
}

// What a process of another user gets when it tries to bind the server's UDP port.
int bindAsNobody(uint16_t port, int option) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::_exit(rc == 0 ? 0 : errno);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(ServerTest, AnotherUserCannotTakeThePort) {
  serve(serviceFor({udpAt(1)}));
  ASSERT_EQ(RunningServer().UDP, listen);
  EXPECT_EQ(bindAsNobody(port, SO_REUSEPORT), EADDRINUSE);
  EXPECT_EQ(bindAsNobody(port, SO_REUSEADDR), EADDRINUSE);
}

}  // namespace
}  // namespace korvel::dns
