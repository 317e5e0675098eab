// The mixed listener (HTTP and SOCKS, with its SOCKS5 UDP relay) with the engine's tunnel
// behind it, against curl and raw clients: an association's sessions live only as long as its
// TCP connection, and an origin's reset reaches the client as a reset.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/registry.hpp"
#include "listener/server.hpp"
#include "../common/running.hpp"
#include "peers.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::listener {
namespace {

namespace net = boost::asio;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// One datagram within ms, or nullopt.
std::optional<std::string> recvWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return std::nullopt;
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

template <typename F>
bool pollUntil(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A UDP server that holds its echoes until told to send them, so a test decides when the
// answer to a query arrives.
class HeldEcho {
 public:
  HeldEcho() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    auto sa = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    Port = portOf(fd_);
    th_ = std::thread([this] { run(); });
  }
  ~HeldEcho() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  size_t Received() {
    std::lock_guard l(mu_);
    return received_;
  }
  // Sends every held echo back to where its datagram came from.
  void Release() {
    std::lock_guard l(mu_);
    for (auto& [data, from] : held_) {
      ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    held_.clear();
  }
  uint16_t Port = 0;

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::lock_guard l(mu_);
      ++received_;
      held_.emplace_back(std::string(buf, static_cast<size_t>(n)), from);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  size_t received_ = 0;
  std::vector<std::pair<std::string, sockaddr_in>> held_;
  std::thread th_;
};

// A SOCKS5 client with one UDP association (no authentication).
struct AssociatedClient {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t relay = 0;

  explicit AssociatedClient(uint16_t socksPort) {
    auto any = loopback(0);
    ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
    auto proxy = loopback(socksPort);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return;
    uint16_t mine = portOf(udp);
    const uint8_t hello[] = {5, 1, 0};
    const uint8_t associate[] = {5, 3, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(mine >> 8),
                                 static_cast<uint8_t>(mine)};
    uint8_t reply[10];
    if (::send(tcp, hello, sizeof hello, 0) != 3 || ::recv(tcp, reply, 2, MSG_WAITALL) != 2) return;
    if (::send(tcp, associate, sizeof associate, 0) != 10) return;
    if (::recv(tcp, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) return;
    relay = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
  }
  ~AssociatedClient() {
    CloseTCP();
    ::close(udp);
  }
  void Send(uint16_t dstPort, const std::string& payload) {
    std::string d = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(dstPort >> 8),
                     static_cast<char>(dstPort & 0xff)};
    d += payload;
    auto to = loopback(relay);
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void CloseTCP() {
    if (tcp >= 0) ::close(tcp);
    tcp = -1;
  }
};

struct MixedPortTest : ::testing::Test {
  testing::RunningContext ctx{2};
  statistic::Manager manager;
  std::unique_ptr<tunnel::TunnelImpl> tun;
  ListenerPtr tcp, udp;

  void SetUp() override {
    InboundSettings s;
    s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0")};
    SetSettings(s);
    tun = std::make_unique<tunnel::TunnelImpl>(ctx.Executor(), manager);
    tun->OnRunning();
    Env env{ctx.Executor(), tun.get(), {}};
    // The system picks the TCP port; the same UDP port may be another process's already,
    // and then the pair is tried again.
    for (int attempt = 0;; ++attempt) {
      AuthServer cfg;
      cfg.Listen = "127.0.0.1:0";
      auto assoc = std::make_shared<UDPAssociations>();
      auto t = NewTCP(Kind::kMixed, env, {}, {}, cfg, assoc);
      ASSERT_TRUE(t) << t.error().Text();
      tcp = *t;
      cfg.Listen = tcp->Address();
      auto u = NewUDP(env, {}, {}, cfg, assoc);
      if (!u && attempt < 20) {
        tcp->Close();
        continue;
      }
      ASSERT_TRUE(u) << u.error().Text();
      udp = *u;
      break;
    }
  }
  void TearDown() override {
    if (udp) udp->Close();
    if (tcp) tcp->Close();
    manager.CloseAllConnections();
    EXPECT_TRUE(pollUntil([&] { return tun->UDPSessionCount() == 0; }, std::chrono::seconds(10)));
    ctx.Stop();
    tun.reset();
  }
  uint16_t port() const {
    auto a = tcp->Address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
};

// A query is out when the client closes its association's TCP connection: the session ends at
// once, the late answer never reaches the client, and nothing it sends afterwards is relayed.
TEST_F(MixedPortTest, AssociationEndsWithItsTCPConnection) {
  HeldEcho echo;
  AssociatedClient c(port());
  ASSERT_NE(c.relay, 0);
  // A live association is served (the answer released at once).
  c.Send(echo.Port, "first");
  ASSERT_TRUE(pollUntil([&] { return echo.Received() == 1; }, std::chrono::seconds(5)));
  echo.Release();
  auto first = recvWithin(c.udp, 5000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->substr(10), "first");

  c.Send(echo.Port, "late");
  ASSERT_TRUE(pollUntil([&] { return echo.Received() == 2; }, std::chrono::seconds(5)));
  ASSERT_EQ(tun->UDPSessionCount(), 1u);
  c.CloseTCP();
  EXPECT_TRUE(pollUntil([&] { return tun->UDPSessionCount() == 0; }, std::chrono::seconds(5)))
      << "the session outlived its association";
  echo.Release();
  EXPECT_FALSE(recvWithin(c.udp, 300)) << "an answer reached the client after its association";

  c.Send(echo.Port, "after");
  EXPECT_FALSE(recvWithin(c.udp, 300));
  EXPECT_EQ(echo.Received(), 2u);
  EXPECT_EQ(tun->UDPSessionCount(), 0u);
}

// An HTTP/1.0 origin whose body ends with the connection: after the body it either closes
// or resets the connection, as `reset` says at the time.
class CuttingOrigin {
 public:
  CuttingOrigin() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    auto sa = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    Port = portOf(fd_);
    th_ = std::thread([this] { run(); });
  }
  ~CuttingOrigin() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    th_.join();
    ::close(fd_);
  }
  uint16_t Port = 0;
  std::atomic<bool> reset{false};

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      answer += std::string(64 * 1024, 'b');
      (void)::write(c, answer.data(), answer.size());
      if (reset) {
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      ::close(c);
    }
  }
  int fd_;
  std::thread th_;
};

// curl through SOCKS5 and through CONNECT: a download the origin cuts with a reset fails as
// it does directly ("Recv failure", exit 56), on the spliced and on the copying relay; one
// the origin ends normally succeeds.
TEST_F(MixedPortTest, OriginResetReachesCurlAsAFailure) {
  CuttingOrigin origin;
  std::string proxy = Sprintf("127.0.0.1:%d", port());
  for (bool splice : {true, false}) {
    tunnel::SetSpliceEnabled(splice);
    for (const char* via : {"--socks5 ", "-p -x http://"}) {
      for (bool reset : {true, false}) {
        origin.reset = reset;
        int rc = -1;
        testing::RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null %s%s http://127.0.0.1:%d/ "
                                "2>/dev/null",
                                via, proxy, origin.Port),
                        &rc);
        EXPECT_EQ(rc, reset ? 56 : 0)
            << (splice ? "splice" : "copy") << ", curl " << via << ", reset " << reset;
      }
    }
  }
  tunnel::SetSpliceEnabled(true);
}

// Sets the soft limit of descriptors for the length of a test.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit l = old_;
    l.rlim_cur = std::min(soft, old_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A `tunnels` UDP forwarder in front of a sink that never answers, and a flood of datagrams
// to it, each from a client port of its own.
struct Flood {
  Flood(const Env& env, uint16_t sinkPort) : env_(env) {
    PatchTunnel({Tunnel{{"udp"}, "127.0.0.1:0", Sprintf("127.0.0.1:%d", sinkPort), ""}}, env);
    auto addrs = TunnelAddresses();
    if (addrs.size() == 1) {
      const auto& a = addrs.begin()->second;
      Port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    }
  }
  ~Flood() { PatchTunnel({}, env_); }
  // Sends `perAddress` datagrams from each address, one per client port (ports from 20000 up),
  // round robin; returns how many went out. Every 64 it waits until the tunnel has seen them
  // all (opened a session for each or refused it), so no queue overflows.
  size_t Send(tunnel::TunnelImpl& t, const std::vector<std::string>& from, int perAddress) {
    auto seen = [&t] { return t.UDPSessionCount() + t.UDPRefused() + t.UDPDropped(); };
    const size_t base = seen();
    auto to = loopback(Port);
    size_t sent = 0;
    uint16_t port = 20000;
    for (int i = 0; i < perAddress; ++i, ++port) {
      for (const auto& a : from) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1) {
          ++sent;
        }
        ::close(fd);
        if (sent % 64 == 0) pollUntil([&] { return seen() >= base + sent; }, std::chrono::seconds(10));
      }
    }
    pollUntil([&] { return seen() >= base + sent; }, std::chrono::seconds(10));
    return sent;
  }
  uint16_t Port = 0;

 private:
  Env env_;
};

std::vector<std::string> addresses(int first, int n) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) out.push_back(Sprintf("127.0.0.%d", i));
  return out;
}

// 24,000 datagrams from new client ports: sessions stop at the bound per client and at the
// bound of the table, the rest is dropped and counted, and curl through the mixed port keeps
// working all along (the descriptors stay far from their limit).
TEST_F(MixedPortTest, UDPFloodStopsAtTheSessionBoundsAndCurlStillWorks) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  HeldEcho sink;
  DescriptorLimit limit(8192);
  Flood flood(Env{ctx.Executor(), tun.get(), {}}, sink.Port);
  ASSERT_NE(flood.Port, 0);
  auto curl = [&](const char* via) {
    return testing::RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                                   "%s127.0.0.1:%d http://127.0.0.1:%d/small 2>/dev/null",
                                   via, port(), nginx.Port));
  };

  // One client address: 1,024 sessions, the rest refused.
  size_t one = flood.Send(*tun, {"127.0.0.2"}, 1500);
  ASSERT_EQ(one, 1500u);
  EXPECT_EQ(tun->UDPSessionCount(), 1024u);
  EXPECT_EQ(tun->UDPRefused(), 1500u - 1024u);
  // Eight more: the table fills up to 4,096.
  size_t more = flood.Send(*tun, addresses(3, 8), 2813);
  EXPECT_EQ(tun->UDPSessionCount(), 4096u);
  EXPECT_EQ(tun->UDPRefused(), one + more - 4096u);
  EXPECT_EQ(tun->UDPDropped(), 0u);
  EXPECT_EQ(curl("-x http://"), "200");
  EXPECT_EQ(curl("--socks5 "), "200");
}

// With few descriptors left, new sessions stop short of the limit, so the listener still
// accepts and dials: curl works while the flood's sessions live.
TEST_F(MixedPortTest, UDPSessionsLeaveDescriptorsInReserve) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  HeldEcho sink;
  Flood flood(Env{ctx.Executor(), tun.get(), {}}, sink.Port);
  ASSERT_NE(flood.Port, 0);
  // A limit 300 above what is open now: a reserve of 256 leaves about 44 for sessions.
  DescriptorLimit limit(openDescriptors() + 300);
  size_t sent = flood.Send(*tun, addresses(2, 4), 200);
  EXPECT_GT(tun->UDPRefused(), sent / 2);
  EXPECT_LT(tun->UDPSessionCount(), 100u);
  EXPECT_EQ(testing::RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                                    "-x http://127.0.0.1:%d http://127.0.0.1:%d/small 2>/dev/null",
                                    port(), nginx.Port)),
            "200");
}

}  // namespace
}  // namespace korvel::listener
