#pragma once
// Free ports for test peers on loopback.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

namespace korvel::testing {

// A port for a peer to bind. Ports below the kernel's ephemeral range are never handed out by
// bind(0) or connect(), so one found free there stays free until the peer binds it, unless another
// test picks the same one: test processes start at random points of the range and walk it.
inline uint16_t FreePort(bool udpToo = false) {
  namespace net = boost::asio;
  static const uint16_t limit = [] {
    unsigned low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
      std::fclose(f);
    }
    return static_cast<uint16_t>(low > 12000 ? low : 32768);
  }();
  constexpr uint16_t first = 10000;
  static std::atomic<uint32_t> next{std::random_device{}()};
  net::io_context io;
  auto bindable = [&](auto proto, uint16_t port) {
    boost::system::error_code ec;
    typename decltype(proto)::socket s(io);
    s.open(proto, ec);
    if (!ec) s.bind({net::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  };
  for (int i = 0; i < 1000; ++i) {
    auto port = static_cast<uint16_t>(first + next.fetch_add(1) % (limit - first));
    if (!bindable(net::ip::tcp::v4(), port)) continue;
    if (udpToo && !bindable(net::ip::udp::v4(), port)) continue;
    return port;
  }
  return 0;
}

// Polls until something accepts on the port. The deadline is generous because peers start slowly
// while the whole suite runs in parallel; a ready peer is seen within a few milliseconds.

}  // namespace korvel::testing
