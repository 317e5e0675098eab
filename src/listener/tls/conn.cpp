/*
 * Runs the server side of TLS with OpenSSL working directly on a non-blocking socket, inside Asio
 * coroutines. Handshake, reads, writes and close_notify share one pattern: call OpenSSL, pass an
 * unfinished result to await, which waits for readiness or returns a final error, then call again.
 * Handshake has to succeed before data flows. The write side ends once through writeClosed_, the
 * whole connection once through closed_, and bytes given back with Unread are served ahead of
 * OpenSSL's.
 */
#include "listener/tls/conn.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "listener/tls/context.hpp"
#include "log/backstop.hpp"
#include "platform/net/net.hpp"

namespace korvel::listener::tls {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using tcp = net::ip::tcp;

// Takes the oldest queued error and drops the rest. The queue belongs to the thread, so leftovers
// could be blamed on another connection's next call.
ErrorCode sslError() {
  unsigned long e = ::ERR_get_error();
  ::ERR_clear_error();
  if (e == 0) return net::error::connection_reset;
  return ErrorCode(static_cast<int>(e), net::error::get_ssl_category());
}

}  // namespace

Conn::Conn(tcp::socket socket, const ServerContext& ctx, std::optional<tcp::endpoint> local,
           std::optional<tcp::endpoint> remote)
    : socket_(std::move(socket)), local_(local), remote_(remote) {
  ErrorCode ec;
  // OpenSSL uses the descriptor itself and would block the thread on a blocking one. If this or
  // the SSL setup fails, ssl_ stays null and Handshake reports no_memory.
  socket_.native_non_blocking(true, ec);
  ssl_ = ec ? nullptr : ::SSL_new(ctx.Native());
  if (ssl_ && ::SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    ::SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ssl_) {
    // Writes may finish record by record, and a retried write may come from a moved buffer.
    ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ::SSL_set_accept_state(ssl_);
  }
}

Conn::~Conn() {
  if (ssl_) ::SSL_free(ssl_);
}

void Conn::Unread(std::string bytes) {
  if (bytes.empty()) return;
  // Drops the part already read, then puts the new bytes in front: "abcdef" read up to 4, then
  // Unread("xy"), leaves "xyef".
  unread_.erase(0, unreadPos_);
  unreadPos_ = 0;
  unread_.insert(0, bytes);
}

bool Conn::Buffered() const {
  return unreadPos_ < unread_.size() || (ssl_ && ::SSL_has_pending(ssl_));
}

std::string Conn::RemoteDestination() const {
  return remote_ ? remote_->address().to_string() : std::string();
}

net::awaitable<ErrorCode> Conn::await(int err) {
  if (closed_) co_return net::error::operation_aborted;
  if (err == SSL_ERROR_WANT_READ) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    co_return ec;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    co_return ec;
  }
  if (err == SSL_ERROR_ZERO_RETURN) co_return net::error::eof;
  // The socket itself ended or failed: errno tells which.
  if (err == SSL_ERROR_SYSCALL && ::ERR_peek_error() == 0) {
    // Callers zero errno before each OpenSSL call, so 0 here means the peer simply ended the
    // stream.
    int e = errno;
    co_return e == 0 ? ErrorCode(net::error::eof)
                     : ErrorCode(e, boost::system::system_category());
  }
  co_return sslError();
}

net::awaitable<ErrorCode> Conn::Handshake(std::chrono::steady_clock::duration timeout) {
  if (!ssl_) co_return net::error::no_memory;
  // The deadline cancels whatever the handshake waits for.
  auto expired = std::make_shared<bool>(false);
  net::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(timeout);
  deadline.async_wait([self = shared_from_this(), expired](ErrorCode ec) {
    if (ec) return;
    *expired = true;
    ErrorCode cec;
    self->socket_.cancel(cec);
  });
  ErrorCode result;
  while (true) {
    ::ERR_clear_error();
    errno = 0;
    int r = ::SSL_do_handshake(ssl_);
    if (r == 1) break;
    result = co_await await(::SSL_get_error(ssl_, r));
    if (result) break;
  }
  deadline.cancel();
  // The cancelled wait reports operation_aborted; this turns it into a timeout. It also overrides
  // a handshake that completed just as the deadline fired.
  if (*expired) result = net::error::timed_out;
  co_return result;
}

net::awaitable<IoResult> Conn::ReadSome(net::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  // Served before the closed check, so these bytes stay readable after Close. With "early "
  // unread, a 4-byte buffer gets "earl", then "y ".
  if (unreadPos_ < unread_.size()) {
    size_t n = std::min(buf.size(), unread_.size() - unreadPos_);
    std::memcpy(buf.data(), unread_.data() + unreadPos_, n);
    unreadPos_ += n;
    if (unreadPos_ == unread_.size()) {
      std::string().swap(unread_);
      unreadPos_ = 0;
    }
    co_return IoResult{{}, n};
  }
  if (!ssl_ || closed_) co_return IoResult{net::error::operation_aborted, 0};
  while (true) {
    ::ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = ::SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) co_return IoResult{{}, n};
    if (auto ec = co_await await(::SSL_get_error(ssl_, r)); ec) co_return IoResult{ec, 0};
  }
}

net::awaitable<IoResult> Conn::Write(net::const_buffer buf) {
  if (!ssl_ || closed_) co_return IoResult{net::error::operation_aborted, 0};
  if (writeClosed_) co_return IoResult{net::error::broken_pipe, 0};
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf.data());
  while (done < buf.size()) {
    ::ERR_clear_error();
    errno = 0;
    size_t n = 0;
    // May take only part: if 16384 of 40000 bytes go, the next call offers the other 23616. On
    // error, done tells how much OpenSSL accepted.
    int r = ::SSL_write_ex(ssl_, p + done, buf.size() - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    // Retried with the same bytes once the socket has room, as OpenSSL requires.
    if (auto ec = co_await await(::SSL_get_error(ssl_, r)); ec) co_return IoResult{ec, done};
  }
  co_return IoResult{{}, done};
}

net::awaitable<ErrorCode> Conn::sendCloseNotify() {
  while (true) {
    ::ERR_clear_error();
    errno = 0;
    int r = ::SSL_shutdown(ssl_);
    if (r >= 0) break;  // sent (the client's own close_notify is not waited for)
    if (auto ec = co_await await(::SSL_get_error(ssl_, r)); ec) co_return ec;
  }
  ErrorCode ec;
  // Only after close_notify is out, as nothing can be sent once the TCP write side is shut.
  socket_.shutdown(net::socket_base::shutdown_send, ec);
  co_return ec;
}

ErrorCode Conn::CloseWrite() {
  if (!ssl_ || closed_) return net::error::operation_aborted;
  if (writeClosed_) return {};
  // Set before the background send starts, so later writes fail with broken_pipe and a second call
  // does nothing. Success means begun, not sent.
  writeClosed_ = true;
  net::co_spawn(socket_.get_executor(), finishWrite(shared_from_this()),
                log::Detached("[TLS] close_notify"));
  return {};
}

net::awaitable<void> Conn::finishWrite(std::shared_ptr<Conn> self) {
  (void)co_await self->sendCloseNotify();
}

net::awaitable<void> Conn::Shutdown() {
  if (ssl_ && !closed_ && !writeClosed_) {
    writeClosed_ = true;
    (void)co_await sendCloseNotify();
  }
  Close();
}

void Conn::Abort() {
  // Set before Close, whose handler reads it.
  reset_ = true;
  Close();
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  // Close may come from any thread, but the socket is touched only on its executor; self keeps the
  // connection alive until then.
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    ErrorCode ec;
    // Needs the descriptor still open, so it precedes the close.
    if (self->reset_) platform::SetResetOnClose(self->socket_.native_handle());
    self->socket_.close(ec);
  });
}

}  // namespace korvel::listener::tls
