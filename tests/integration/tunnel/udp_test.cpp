// UDP sessions through the tunnel's DIRECT outbound to a real DNS server (dnsmasq on
// loopback, started by the test), with an in-process UDP listener stub.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../common/ports.hpp"
#include "../common/spawn.hpp"
#include "component/dialer/dialer.hpp"
#include "tunnel/tunnel.hpp"


namespace korvel::tunnel {
namespace {
namespace C = constant;
using udp = net::ip::udp;

uint16_t freeUdpPort() { return korvel::testing::FreePort(true); }

std::vector<uint8_t> query(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00,
                            0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    for (size_t i = start; i < dot; ++i) q.push_back(static_cast<uint8_t>(name[i]));
    start = dot + 1;
  }
  q.push_back(0);
  for (uint8_t b : {0, 1, 0, 1}) q.push_back(b);
  return q;
}

// dnsmasq on a free loopback port. The port is probed free and then handed over, so another
// process may take it in between: Restart() picks a new port when dnsmasq exits.
// The server must never outlive the test: if it did, it would hold the test's output pipe
// open and the test runner would wait for it until its timeout. So it dies with the thread
// that started it (the main thread), writes no pid file that parallel runs would fight over,
// and its output goes to /dev/null.
struct Dnsmasq {
  pid_t pid = -1;
  std::atomic<uint16_t> port{0};  // read by the stub listener's thread
  Dnsmasq() { Restart(); }
  void Restart() {
    stop();
    port = freeUdpPort();
    std::string portArg = "--port=" + std::to_string(port.load());
    const char* argv[] = {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                          portArg.c_str(), "--listen-address=127.0.0.1", "--bind-interfaces",
                          "--no-resolv", "--no-hosts", "--address=/test.korvel/10.1.2.3",
                          "--local-ttl=60", "--user=root", "--pid-file=", nullptr};
    pid = korvel::testing::SpawnQuiet(const_cast<char* const*>(argv));
  }
  bool Exited() {
    if (pid <= 0) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
  ~Dnsmasq() { stop(); }

 private:
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// A datagram received by the stub listener; answers go back from the listener's socket.
class StubPacket final : public C::UDPPacket {
 public:
  StubPacket(int fd, std::vector<uint8_t> data, udp::endpoint client, std::atomic<int>* drops)
      : fd_(fd), data_(std::move(data)), client_(client), drops_(drops) {}
  std::span<const uint8_t> Data() const override { return data_; }
  Status WriteBack(std::span<const uint8_t> data, const udp::endpoint& from) override {
    lastFrom = from;
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, client_.data(),
                         client_.size());
    if (n < 0) return Fail("write back failed");
    return Ok();
  }
  void Drop() override {
    if (drops_) drops_->fetch_add(1);
  }
  std::string LocalAddr() const override {
    return client_.address().to_string() + ":" + std::to_string(client_.port());
  }
  udp::endpoint lastFrom;

 private:
  int fd_;
  std::vector<uint8_t> data_;
  udp::endpoint client_;
  std::atomic<int>* drops_;
};

// Polls `done` every millisecond until it holds or `limit` has passed.
template <typename F>
bool pollUntil(F done, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct UdpFixture : ::testing::Test {
  net::io_context io{4};
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  statistic::Manager manager;
  std::unique_ptr<TunnelImpl> tunnel;
  udp::socket listener{io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  Dnsmasq dns;

  void SetUp() override {
    tunnel = std::make_unique<TunnelImpl>(io.get_executor(), manager);
    tunnel->OnRunning();
    net::co_spawn(io, serve(), net::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Session tasks refer to the tunnel until they end, so the tunnel goes last: close every
  // association, wait for the sessions to leave, stop the I/O threads, then destroy it.
  void TearDown() override {
    net::post(io, [this] {
      boost::system::error_code ec;
      listener.close(ec);
    });
    manager.CloseAllConnections();
    EXPECT_TRUE(pollUntil([&] { return tunnel->UDPSessionCount() == 0; },
                          std::chrono::seconds(10)))
        << "UDP sessions still open after their connections were closed";
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    tunnel.reset();
  }

  net::awaitable<void> serve() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await listener.async_receive_from(net::buffer(buf), from,
                                                          net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      auto md = std::make_shared<C::Metadata>();
      md->NetWork = C::NetWork::kUDP;
      md->Type = C::Type::kSOCKS5;
      md->SrcIP = dialer::FromAsio(from.address());
      md->SrcPort = from.port();
      md->DstIP = IpAddr::V4(127, 0, 0, 1);
      md->DstPort = dns.port.load();
      tunnel->HandleUDPPacket(
          std::make_unique<StubPacket>(listener.native_handle(),
                                       std::vector<uint8_t>(buf.begin(), buf.begin() + n), from,
                                       nullptr),
          md);
    }
  }
};

struct Client {
  int fd;
  Client() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  ~Client() { ::close(fd); }
  void send(const udp::endpoint& to, const std::vector<uint8_t>& q) {
    ::sendto(fd, q.data(), q.size(), 0, to.data(), to.size());
  }
  // One datagram within ms, or empty.
  std::vector<uint8_t> recv(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> b(4096);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
};

bool answersTestName(const std::vector<uint8_t>& a) {
  if (a.size() < 16) return false;
  size_t n = a.size();
  return a[n - 4] == 10 && a[n - 3] == 1 && a[n - 2] == 2 && a[n - 1] == 3;
}

// Waits until dnsmasq answers on its port (it starts asynchronously).
bool waitForDns(Dnsmasq& dns) {
  Client c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (dns.Exited()) dns.Restart();
    udp::endpoint ep(net::ip::make_address("127.0.0.1"), dns.port.load());
    c.send(ep, query(7, "test.korvel"));
    if (answersTestName(c.recv(100))) return true;
  }
  return false;
}

TEST_F(UdpFixture, DirectSessionAnswersInOrderAndExpiresWhenIdle) {
  ASSERT_TRUE(waitForDns(dns)) << "dnsmasq did not start";
  tunnel->SetUDPTimeout(std::chrono::milliseconds(300));
  Client c;
  udp::endpoint stub = listener.local_endpoint();
  constexpr int kQueries = 20;
  for (int i = 1; i <= kQueries; ++i) c.send(stub, query(static_cast<uint16_t>(i), "test.korvel"));
  for (int i = 1; i <= kQueries; ++i) {
    auto a = c.recv(5000);
    ASSERT_TRUE(answersTestName(a)) << "answer " << i;
    EXPECT_EQ((a[0] << 8) | a[1], i);  // one client's packets keep their order
  }
  EXPECT_EQ(tunnel->UDPSessionCount(), 1u);
  EXPECT_GT(manager.Total().Up, 0);
  EXPECT_GT(manager.Total().Down, 0);

  // No traffic: the session ends and its tracker leaves.
  pollUntil([&] { return tunnel->UDPSessionCount() == 0 && manager.Count() == 0; },
            std::chrono::seconds(10));
  EXPECT_EQ(tunnel->UDPSessionCount(), 0u);
  EXPECT_EQ(manager.Count(), 0u);

  // The next packet starts a new session.
  c.send(stub, query(99, "test.korvel"));
  auto a = c.recv(5000);
  ASSERT_TRUE(answersTestName(a));
  EXPECT_EQ((a[0] << 8) | a[1], 99);
}

TEST(UdpDispatch, FullWorkerQueueDropsPackets) {
  net::io_context io;  // never run: the workers cannot take anything off their queues
  statistic::Manager manager;
  TunnelImpl tunnel(io.get_executor(), manager);
  tunnel.OnRunning();
  std::atomic<int> drops{0};
  udp::endpoint client(net::ip::make_address("127.0.0.1"), 40000);
  for (int i = 0; i < 100; ++i) {
    auto md = std::make_shared<C::Metadata>();
    md->NetWork = C::NetWork::kUDP;
    md->DstIP = IpAddr::V4(127, 0, 0, 1);
    md->DstPort = 53;
    tunnel.HandleUDPPacket(std::make_unique<StubPacket>(-1, std::vector<uint8_t>{1}, client, &drops),
                           md);
  }
  EXPECT_EQ(drops.load(), 100 - 64);
  EXPECT_EQ(tunnel.UDPDropped(), 36u);
}

}  // namespace
}  // namespace korvel::tunnel
