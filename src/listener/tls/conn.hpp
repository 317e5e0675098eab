#pragma once
// A TLS server connection over an accepted TCP socket, as a tunnel connection (Conn): the
// local proxies' TLS listeners serve their protocol on it and hand it to the tunnel after the
// handshake. OpenSSL reads and writes the non-blocking socket itself and gives its record
// buffers back while the connection is idle; we wait for readiness. Half-close works as on a
// plain socket: CloseWrite sends close_notify and then ends the TCP write side, while reads go
// on until the client ends its side.
//
// Thread affinity as for every Conn: operations on the socket's executor (a single-threaded
// context or a strand), at most one read and one write at a time; Close() from anywhere.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "constant/adapter.hpp"

struct ssl_st;

namespace korvel::listener::tls {

namespace net = boost::asio;
using constant::ErrorCode;
using constant::IoResult;

class ServerContext;

class Conn final : public constant::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // `local`/`remote`: the socket's ends as the accept reported them.
  Conn(net::ip::tcp::socket socket, const ServerContext& ctx,
       std::optional<net::ip::tcp::endpoint> local, std::optional<net::ip::tcp::endpoint> remote);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The server side of the handshake; an error when it fails or does not finish in time.
  net::awaitable<ErrorCode> Handshake(std::chrono::steady_clock::duration timeout);
  // Bytes a handler read past its protocol: the next reads return them first.
  void Unread(std::string bytes);
  // Decrypted or received bytes waiting in user space (a read would return at once).
  bool Buffered() const;
  // The TCP socket underneath, for readiness waits only (never read or write it).
  net::ip::tcp::socket& Lowest() { return socket_; }
  // Sends close_notify, ends the TCP write side once it is out, then closes.
  net::awaitable<void> Shutdown();

  net::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<IoResult> Write(net::const_buffer buf) override;
  ErrorCode CloseWrite() override;
  void Close() override;
  // A reset on the TCP socket, without close_notify.
  void Abort() override;
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override { return local_; }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override { return remote_; }
  std::string RemoteDestination() const override;

 private:
  // Waits until the socket is ready for what OpenSSL asked for (SSL_ERROR_WANT_*); an error
  // for any other outcome.
  net::awaitable<ErrorCode> await(int sslError);
  // Sends close_notify (waiting while the socket is full), then ends the TCP write side.
  net::awaitable<ErrorCode> sendCloseNotify();
  static net::awaitable<void> finishWrite(std::shared_ptr<Conn> self);

  net::ip::tcp::socket socket_;
  ssl_st* ssl_ = nullptr;
  std::optional<net::ip::tcp::endpoint> local_, remote_;
  std::string unread_;
  size_t unreadPos_ = 0;
  bool writeClosed_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reset_{false};
};

}  // namespace korvel::listener::tls
