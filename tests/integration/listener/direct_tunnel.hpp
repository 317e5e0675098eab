#pragma once
// A stand-in for the engine's tunnel in listener tests: every connection goes DIRECT to its
// destination (names resolved by the system, which in these tests means loopback only), and
// destinations listed in `reject` are refused. It records the metadata it was handed so
// tests can check what the listeners stamped on connections.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "constant/tunnel.hpp"

namespace korvel::testing {

namespace net = boost::asio;
using net::ip::tcp;
using net::ip::udp;

// Bytes moved over the connections dialled for callers.
struct DialCounts {
  std::atomic<uint64_t> read{0}, written{0};
};

// A dialled connection as the tunnel hands one to a caller that speaks itself: its bytes are
// counted as a tracker counts them; `native` says whether it offers its kernel socket.
class CountedSocketConn final : public constant::Conn,
                                public std::enable_shared_from_this<CountedSocketConn> {
 public:
  CountedSocketConn(tcp::socket s, bool native, std::shared_ptr<DialCounts> counts)
      : s_(std::move(s)), native_(native), counts_(std::move(counts)) {}
  net::any_io_executor GetExecutor() override { return s_.get_executor(); }
  net::awaitable<constant::IoResult> ReadSome(net::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kTuple);
    counts_->read += n;
    co_return constant::IoResult{ec, n};
  }
  net::awaitable<constant::IoResult> Write(net::const_buffer buf) override {
    auto [ec, n] = co_await net::async_write(s_, buf, kTuple);
    counts_->written += n;
    co_return constant::IoResult{ec, n};
  }
  constant::ErrorCode CloseWrite() override {
    constant::ErrorCode ec;
    s_.shutdown(net::socket_base::shutdown_send, ec);
    return ec;
  }
  void Close() override {
    constant::ErrorCode ec;
    s_.close(ec);
    if (auto fn = std::exchange(onClose, {})) fn();
  }
  tcp::socket* NativeSocket() override { return native_ ? &s_ : nullptr; }
  void CountRead(size_t n) override { counts_->read += n; }
  void CountWrite(size_t n) override { counts_->written += n; }
  std::function<void()> onClose;

 private:
  static constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  tcp::socket s_;
  bool native_;
  std::shared_ptr<DialCounts> counts_;
};

class DirectTunnel final : public constant::Tunnel {
 public:
  explicit DirectTunnel(net::any_io_executor ex) : ex_(ex) {}

  std::set<uint16_t> rejectPorts;
  // A destination port whose connections make this stand-in throw (as a failing library
  // would); 0 for none. Set while connections run, so atomic.
  std::atomic<uint16_t> throwPort{0};
  // Whether connections dialled for callers (DialTCP) offer their kernel socket.
  bool nativeDial = true;

  // Bytes read from and written to every connection dialled for callers so far.
  // Connections dialled for callers and not closed yet: like the engine's tunnel, this one
  // keeps them (listed) until their user closes them.
  size_t DialledOpen() const {
    std::lock_guard lock(live_->mu);
    return live_->conns.size();
  }
  uint64_t DialledRead() const { return counts_->read; }
  uint64_t DialledWritten() const { return counts_->written; }

  net::awaitable<constant::ConnPtr> DialTCP(constant::MetadataPtr md) override {
    record(*md);
    throwFor(*md);
    auto ep = co_await resolve(*md);
    if (!ep || rejectPorts.count(md->DstPort)) co_return nullptr;
    auto ex = co_await net::this_coro::executor;
    tcp::socket out(ex);
    auto [ec] = co_await out.async_connect(*ep, kTuple);
    if (ec) co_return nullptr;
    auto conn = std::make_shared<CountedSocketConn>(std::move(out), nativeDial, counts_);
    {
      std::lock_guard lock(live_->mu);
      live_->conns[conn.get()] = conn;
    }
    // A connection may be closed after this stand-in is gone (sessions ended by the
    // io_context's destruction).
    conn->onClose = [w = std::weak_ptr<Live>(live_), p = conn.get()] {
      if (auto live = w.lock()) {
        std::lock_guard lock(live->mu);
        live->conns.erase(p);
      }
    };
    co_return conn;
  }

  std::vector<constant::Metadata> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t UDPPackets() const {
    std::lock_guard lock(mu_);
    return udpPackets_;
  }

  net::awaitable<void> HandleTCPConn(tcp::socket socket, constant::MetadataPtr md,
                                     std::string prefetched) override {
    record(*md);
    throwFor(*md);
    auto ep = co_await resolve(*md);
    if (!ep || rejectPorts.count(md->DstPort)) co_return;
    tcp::socket out(socket.get_executor());
    auto [ec] = co_await out.async_connect(*ep, kTuple);
    if (ec) co_return;
    if (!prefetched.empty()) {
      auto [wec, n] = co_await net::async_write(out, net::buffer(prefetched), kTuple);
      if (wec) co_return;
    }
    using namespace net::experimental::awaitable_operators;
    co_await (copy(socket, out) && copy(out, socket));
  }

  net::awaitable<void> HandleTCPConn(constant::ConnPtr conn, constant::MetadataPtr md) override {
    record(*md);
    throwFor(*md);
    auto ep = co_await resolve(*md);
    if (!ep || rejectPorts.count(md->DstPort)) {
      conn->Close();
      co_return;
    }
    tcp::socket out(conn->GetExecutor());
    auto [ec] = co_await out.async_connect(*ep, kTuple);
    if (ec) {
      conn->Close();
      co_return;
    }
    auto up = [&]() -> net::awaitable<void> {
      char buf[16384];
      while (true) {
        auto r = co_await conn->ReadSome(net::buffer(buf));
        if (r.N) {
          auto [wec, n] = co_await net::async_write(out, net::buffer(buf, r.N), kTuple);
          if (wec) break;
        }
        if (r.Ec) break;
      }
      boost::system::error_code sec;
      out.shutdown(net::socket_base::shutdown_send, sec);
    };
    auto down = [&]() -> net::awaitable<void> {
      char buf[16384];
      while (true) {
        auto [rec, n] = co_await out.async_read_some(net::buffer(buf), kTuple);
        if (n) {
          auto w = co_await conn->Write(net::buffer(buf, n));
          if (w.Ec) break;
        }
        if (rec) break;
      }
      conn->CloseWrite();
    };
    using namespace net::experimental::awaitable_operators;
    co_await (up() && down());
    conn->Close();
  }

  void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> packet,
                       constant::MetadataPtr md) override {
    {
      std::lock_guard lock(mu_);
      ++udpPackets_;
      seen_.push_back(*md);
    }
    std::shared_ptr<constant::UDPPacket> pkt(std::move(packet));
    net::co_spawn(net::make_strand(ex_), forwardUDP(pkt, md), net::detached);
  }

  std::shared_ptr<const constant::ProxyTable> Proxies() const override {
    return std::make_shared<constant::ProxyTable>();
  }

 private:
  static constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  std::shared_ptr<DialCounts> counts_ = std::make_shared<DialCounts>();
  struct Live {
    std::mutex mu;
    std::map<const CountedSocketConn*, std::shared_ptr<CountedSocketConn>> conns;
  };
  std::shared_ptr<Live> live_ = std::make_shared<Live>();

  void record(const constant::Metadata& md) {
    std::lock_guard lock(mu_);
    seen_.push_back(md);
  }
  void throwFor(const constant::Metadata& md) const {
    if (md.DstPort != 0 && md.DstPort == throwPort.load()) {
      throw std::runtime_error("stand-in failure");
    }
  }

  net::awaitable<std::optional<tcp::endpoint>> resolve(const constant::Metadata& md) {
    if (md.DstIP.IsValid()) {
      co_return tcp::endpoint(net::ip::make_address(md.DstIP.String()), md.DstPort);
    }
    tcp::resolver r(ex_);
    auto [ec, results] = co_await r.async_resolve(md.Host, std::to_string(md.DstPort), kTuple);
    if (ec || results.empty()) co_return std::nullopt;
    for (const auto& e : results) {
      if (e.endpoint().address().is_v4()) co_return e.endpoint();
    }
    co_return results.begin()->endpoint();
  }

  static net::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    while (true) {
      auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kTuple);
      if (n) {
        auto [wec, w] = co_await net::async_write(to, net::buffer(buf, n), kTuple);
        if (wec) break;
      }
      if (ec) break;
    }
    boost::system::error_code sec;
    to.shutdown(net::socket_base::shutdown_send, sec);
  }

  // One request, one answer (enough for DNS through the relay).
  net::awaitable<void> forwardUDP(std::shared_ptr<constant::UDPPacket> pkt,
                                  constant::MetadataPtr md) {
    auto ep = co_await resolve(*md);
    if (!ep) {
      pkt->Drop();
      co_return;
    }
    // On this task's strand: the timer's cancel and the receive are serialised, and the
    // socket lives as long as either needs it.
    auto strand = co_await net::this_coro::executor;
    auto s = std::make_shared<udp::socket>(strand, udp::endpoint(udp::v4(), 0));
    udp::endpoint to(ep->address(), ep->port());
    auto data = pkt->Data();
    auto [sec, sn] = co_await s->async_send_to(net::buffer(data.data(), data.size()), to, kTuple);
    if (sec) {
      pkt->Drop();
      co_return;
    }
    std::vector<uint8_t> buf(65536);
    udp::endpoint from;
    net::steady_timer timer(strand, std::chrono::seconds(5));
    timer.async_wait([s](boost::system::error_code ec) {
      if (!ec) s->cancel();
    });
    auto [rec, rn] = co_await s->async_receive_from(net::buffer(buf), from, kTuple);
    timer.cancel();
    if (!rec) (void)pkt->WriteBack({buf.data(), rn}, from);
    pkt->Drop();
  }

  net::any_io_executor ex_;
  mutable std::mutex mu_;
  std::vector<constant::Metadata> seen_;
  size_t udpPackets_ = 0;
};

}  // namespace korvel::testing
