// Datagrams the listeners hand to the tunnel: once the tunnel drops one, its payload is gone,
// although a session keeps its latest packet (the way back to the client) for as long as it
// lives.

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "listener/inbound/settings.hpp"
#include "listener/registry.hpp"
#include "listener/server.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_SANITIZED_HEAP 1
#endif
#ifdef KORVEL_SANITIZED_HEAP
// The sanitizer runtimes' count of live heap bytes (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvel::listener {
namespace {

namespace net = boost::asio;

// Bytes the program holds on the heap. Without a sanitizer: glibc's main arena (every
// allocation of this test is made on the main thread, which uses it) and its mapped chunks.
size_t liveHeapBytes() {
#ifdef KORVEL_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Drops every datagram at once and keeps the packet, as a session keeps its latest one.
class KeepingTunnel final : public constant::Tunnel {
 public:
  net::awaitable<void> HandleTCPConn(net::ip::tcp::socket, constant::MetadataPtr,
                                     std::string) override {
    co_return;
  }
  net::awaitable<void> HandleTCPConn(constant::ConnPtr, constant::MetadataPtr) override {
    co_return;
  }
  net::awaitable<constant::ConnPtr> DialTCP(constant::MetadataPtr) override { co_return nullptr; }
  void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> p, constant::MetadataPtr) override {
    p->Drop();
    kept.push_back(std::move(p));
  }
  std::shared_ptr<const constant::ProxyTable> Proxies() const override {
    return std::make_shared<constant::ProxyTable>();
  }
  std::vector<std::unique_ptr<constant::UDPPacket>> kept;
};

// Runs the context on this thread until done() holds (at most 10 s).
bool runUntil(net::io_context& io, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Closing waits for the listener's own context: run it meanwhile.
void closeWhileRunning(net::io_context& io, const std::function<void()>& close) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    close();
    done = true;
  });
  runUntil(io, [&] { return done.load(); });
  t.join();
}

TEST(Datagrams, DroppedPacketsHoldNoPayload) {
  InboundSettings s;
  s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0")};
  SetSettings(s);
  constexpr size_t kPayload = 60000;
  constexpr int kPackets = 200;  // 12 MB of payload if each kept its buffer
  struct Case {
    const char* name;
    std::string header;  // in front of the payload
    // Starts the listener on 127.0.0.1 and returns its port; the closer stops it.
    std::function<uint16_t(const Env&, std::function<void()>&)> start;
  };
  auto assoc = std::make_shared<UDPAssociations>();
  assoc->Add(net::ip::make_address("127.0.0.1"), 0, "");
  const Case cases[] = {
      {"tunnels forwarder", "",
       [](const Env& env, std::function<void()>& close) -> uint16_t {
         PatchTunnel({Tunnel{{"udp"}, "127.0.0.1:0", "127.0.0.1:9", ""}}, env);
         auto addrs = TunnelAddresses();
         if (addrs.size() != 1) return 0;
         close = [env] { PatchTunnel({}, env); };
         auto a = addrs.begin()->second;
         return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
       }},
      {"socks relay", std::string("\0\0\0\x01\x7f\0\0\x01\0\x09", 10),
       [&](const Env& env, std::function<void()>& close) -> uint16_t {
         AuthServer cfg;
         cfg.Listen = "127.0.0.1:0";
         auto l = NewUDP(env, {}, {}, cfg, assoc);
         if (!l) return 0;
         close = [l = *l] { l->Close(); };
         auto a = (*l)->Address();
         return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
       }},
  };
  for (const auto& c : cases) {
    net::io_context io(1);
    KeepingTunnel tunnel;
    Env env{io.get_executor(), &tunnel, {}};
    std::function<void()> close;
    uint16_t port = c.start(env, close);
    ASSERT_NE(port, 0) << c.name;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string datagram = c.header + std::string(kPayload, 'x');
    tunnel.kept.reserve(kPackets);
    size_t before = liveHeapBytes();
    for (int i = 0; i < kPackets; ++i) {
      // One at a time: a socket buffer holds only a few datagrams this large.
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ASSERT_TRUE(runUntil(io, [&] { return tunnel.kept.size() == size_t(i + 1); }))
          << c.name << ": datagram " << i << " never arrived";
    }
    size_t held = liveHeapBytes() - std::min(before, liveHeapBytes());
    EXPECT_LT(held, 2u << 20) << c.name << ": " << held << " bytes held by dropped packets";
    ::close(fd);
    tunnel.kept.clear();
    closeWhileRunning(io, close);
  }
}

}  // namespace
}  // namespace korvel::listener
