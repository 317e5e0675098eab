#pragma once
// Concrete connections over kernel sockets, shared by the built-in outbounds and the
// listeners:
//   SocketConn  a TCP socket with an optional user-space read buffer (bytes a listener read
//               ahead, or bytes peeked for sniffing); zero-copy capable once the buffer is empty;
//   UdpConn     an unconnected UDP socket as a PacketConn;
//   NopConn     a stream that ends at once (reject, rematch).
//
// Thread affinity as in constant/adapter.hpp: operations on the socket's executor (give the
// socket a strand), Close() from anywhere.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "constant/adapter.hpp"

namespace korvel::outbound {

namespace net = boost::asio;
using constant::ErrorCode;
using constant::IoResult;

class SocketConn final : public constant::Conn,
                         public std::enable_shared_from_this<SocketConn> {
 public:
  explicit SocketConn(net::ip::tcp::socket socket, std::string prefetched = {});
  ~SocketConn() override;

  net::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<IoResult> Write(net::const_buffer buf) override;
  ErrorCode CloseWrite() override;
  void Close() override;
  void Abort() override;
  // Asked of the socket (on the connection's executor, while it is open): most connections
  // never need the local end, and a held connection should not carry it. The remote end is
  // kept once asked (the dialling adapter and the tracker both want it).
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override;
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override;
  std::string RemoteDestination() const override;
  net::ip::tcp::socket* NativeSocket() override {
    return buffered() == 0 ? &socket_ : nullptr;
  }

  // Looks at the bytes without taking them from the kernel (MSG_PEEK): a sniffed connection
  // keeps nothing in user space, so its relay still splices. The view lies in a per-thread
  // buffer of kMaxPeek bytes (after any prefetched bytes), valid until the caller suspends.
  // Waiting for more than is there sets SO_RCVLOWAT for the wait, so the socket wakes only
  // once enough has arrived. On the connection's executor.
  net::awaitable<constant::PeekResult> Peek(
      size_t n, std::chrono::steady_clock::time_point deadline) override;
  static constexpr size_t kMaxPeek = 16384 + 5;  // the largest TLS record a client hello fills
  size_t buffered() const { return buf_.size() - bufPos_; }
  // Invoked once from the executor when the connection closes (loopback detector).
  void OnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
  // The remote end as the dialler connected it (spares asking the kernel).
  void SetRemoteEndpoint(const net::ip::tcp::endpoint& ep) { remote_ = ep; }
  // Identity of the adapter server ("host:port"), for RemoteDestination's fallback.
  void SetAdapterAddr(std::string addr) { adapterAddr_ = std::move(addr); }

 private:
  net::ip::tcp::socket socket_;
  std::string buf_;
  size_t bufPos_ = 0;
  std::string adapterAddr_;
  std::function<void()> onClose_;
  mutable std::optional<net::ip::tcp::endpoint> remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reset_{false};  // close with a reset
};

class UdpConn final : public constant::PacketConn, public std::enable_shared_from_this<UdpConn> {
 public:
  using Resolve = std::function<net::awaitable<Status>(const constant::Context&,
                                                       constant::Metadata&)>;
  UdpConn(net::ip::udp::socket socket, std::string adapterName, std::string adapterAddr,
          Resolve resolve);
  ~UdpConn() override;

  net::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override;
  net::awaitable<ErrorCode> WaitReadable() override;
  constant::Datagram TryReadFrom(net::mutable_buffer buf) override;
  net::awaitable<IoResult> WriteTo(net::const_buffer buf,
                                   const net::ip::udp::endpoint& to) override;
  void Close() override;
  std::string LocalAddr() const override { return adapterName_ + "/" + connID_; }
  std::string RemoteDestination() const override;
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& metadata) override;
  uint16_t LocalPort() const { return localPort_; }
  void OnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
  // The descriptor, for socket options only (buffer sizes, traffic class); I/O goes through
  // the methods above.
  int NativeHandle() { return socket_.native_handle(); }

 private:
  net::ip::udp::socket socket_;
  bool v6_ = false;
  std::string adapterName_, adapterAddr_, connID_;
  Resolve resolve_;
  uint16_t localPort_ = 0;
  std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
};

// A stream whose reads end at once (eof) and whose writes fail. With a drop delay, reads
// first stay silent for that long (or until Close) and writes are swallowed meanwhile.
class NopConn final : public constant::Conn, public std::enable_shared_from_this<NopConn> {
 public:
  NopConn(net::any_io_executor ex, std::chrono::steady_clock::duration dropDelay = {});
  net::any_io_executor GetExecutor() override { return timer_.get_executor(); }
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<IoResult> Write(net::const_buffer buf) override;
  ErrorCode CloseWrite() override { return {}; }
  void Close() override;

 private:
  net::steady_timer timer_;
  std::chrono::steady_clock::duration dropDelay_;
  std::atomic<bool> closed_{false};
};

// Datagrams written are discarded (reported sent in full); reads end at once.
class DiscardPacketConn final : public constant::PacketConn {
 public:
  DiscardPacketConn(net::any_io_executor ex, std::string adapterName);
  net::any_io_executor GetExecutor() override { return ex_; }
  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override;
  net::awaitable<IoResult> WriteTo(net::const_buffer buf,
                                   const net::ip::udp::endpoint& to) override;
  void Close() override {}
  std::string LocalAddr() const override { return adapterName_ + "/" + connID_; }
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& metadata) override;

 private:
  net::any_io_executor ex_;
  std::string adapterName_, connID_;
};

// A random version-4 UUID in canonical text form.
std::string NewUUID();

}  // namespace korvel::outbound
