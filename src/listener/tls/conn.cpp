#include "listener/tls/conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "listener/tls/context.hpp"

namespace korvel::listener::tls {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Plaintext taken per record batch: bounds what one write keeps in user space.
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024 + 512;  // one full record and its framing

ErrorCode sslError() {
  unsigned long e = ::ERR_get_error();
  ::ERR_clear_error();
  if (e == 0) return net::error::connection_reset;
  return ErrorCode(static_cast<int>(e), net::error::get_ssl_category());
}

}  // namespace

Conn::Conn(net::ip::tcp::socket socket, const ServerContext& ctx,
           std::optional<net::ip::tcp::endpoint> local,
           std::optional<net::ip::tcp::endpoint> remote)
    : socket_(std::move(socket)),
      local_(local),
      remote_(remote),
      flushDone_(socket_.get_executor(), net::steady_timer::time_point::max()) {
  ssl_ = ::SSL_new(ctx.Native());
  in_ = ::BIO_new(::BIO_s_mem());
  out_ = ::BIO_new(::BIO_s_mem());
  if (ssl_ && in_ && out_) {
    // An empty input buffer means "more to come", not end of stream.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    ::SSL_set_bio(ssl_, in_, out_);
    ::SSL_set_accept_state(ssl_);
  } else {
    if (in_) ::BIO_free(in_);
    if (out_) ::BIO_free(out_);
    if (ssl_) ::SSL_free(ssl_);
    ssl_ = nullptr;
    in_ = out_ = nullptr;
  }
  ErrorCode ec;
  socket_.non_blocking(true, ec);
}

Conn::~Conn() {
  if (ssl_) ::SSL_free(ssl_);  // frees both buffers
}

void Conn::Unread(std::string bytes) {
  if (bytes.empty()) return;
  unread_.erase(0, unreadPos_);
  unreadPos_ = 0;
  unread_.insert(0, bytes);
}

bool Conn::Buffered() const {
  return unreadPos_ < unread_.size() || (ssl_ && ::SSL_pending(ssl_) > 0) ||
         (in_ && BIO_ctrl_pending(in_) > 0);
}

std::string Conn::RemoteDestination() const {
  return remote_ ? remote_->address().to_string() : std::string();
}

net::awaitable<ErrorCode> Conn::flush() {
  while (flushing_) {
    // The timer never expires: the running flush cancels it when done, waking every waiter.
    co_await flushDone_.async_wait(kTuple);
    if (closed_) co_return net::error::operation_aborted;
  }
  flushing_ = true;
  ErrorCode ec;
  while (!ec && BIO_ctrl_pending(out_) > 0) {
    // Copied out: the other direction may add to OpenSSL's buffer while this write waits.
    // Held only while it is sent, so an idle connection keeps none.
    size_t pending = BIO_ctrl_pending(out_);
    auto chunk = std::make_unique<char[]>(pending);
    int n = ::BIO_read(out_, chunk.get(), static_cast<int>(pending));
    if (n <= 0) break;
    auto [wec, w] = co_await net::async_write(
        socket_, net::buffer(chunk.get(), static_cast<size_t>(n)), kTuple);
    ec = wec;
  }
  flushing_ = false;
  flushDone_.cancel();
  co_return ec;
}

net::awaitable<ErrorCode> Conn::fill() {
  if (peerEnded_) co_return net::error::eof;
  // Read into the thread's buffer once the socket is readable: an idle connection holds no
  // buffer of its own.
  thread_local char tbuf[kReadChunk];
  while (true) {
    ssize_t n = ::recv(socket_.native_handle(), tbuf, sizeof tbuf, MSG_DONTWAIT);
    if (n > 0) {
      ::BIO_write(in_, tbuf, static_cast<int>(n));
      co_return ErrorCode{};
    }
    if (n == 0) {
      peerEnded_ = true;
      co_return net::error::eof;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return ErrorCode(errno, boost::system::system_category());
    }
    auto [ec] = co_await socket_.async_wait(net::ip::tcp::socket::wait_read, kTuple);
    if (ec) co_return ec;
  }
}

net::awaitable<ErrorCode> Conn::Handshake(std::chrono::steady_clock::duration timeout) {
  if (!ssl_) co_return net::error::no_memory;
  // The deadline cancels whatever the handshake waits for.
  auto expired = std::make_shared<bool>(false);
  net::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(timeout);
  deadline.async_wait([this, self = shared_from_this(), expired](ErrorCode ec) {
    if (ec) return;
    *expired = true;
    ErrorCode cec;
    socket_.cancel(cec);
  });
  ErrorCode result;
  while (true) {
    ::ERR_clear_error();
    int r = ::SSL_do_handshake(ssl_);
    if (r == 1) {
      result = co_await flush();  // the last flight and the session tickets
      break;
    }
    int err = ::SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ) {
      result = sslError();
      (void)co_await flush();  // the alert, so the client learns why
      break;
    }
    if (auto ec = co_await flush(); ec) {
      result = ec;
      break;
    }
    if (auto ec = co_await fill(); ec) {
      result = ec;
      break;
    }
  }
  deadline.cancel();
  if (*expired) result = net::error::timed_out;
  co_return result;
}

net::awaitable<IoResult> Conn::ReadSome(net::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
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
    size_t n = 0;
    int r = ::SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) co_return IoResult{{}, n};
    int err = ::SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{net::error::eof, 0};
    if (err != SSL_ERROR_WANT_READ) co_return IoResult{sslError(), 0};
    // Reading may have produced records of our own (a key update answer): send them unless
    // a write is sending already (it sends them too).
    if (!flushing_ && BIO_ctrl_pending(out_) > 0) {
      if (auto ec = co_await flush(); ec) co_return IoResult{ec, 0};
    }
    // A client that ends the TCP stream without close_notify has ended it all the same.
    if (auto ec = co_await fill(); ec) co_return IoResult{ec, 0};
  }
}

net::awaitable<IoResult> Conn::Write(net::const_buffer buf) {
  if (!ssl_ || closed_) co_return IoResult{net::error::operation_aborted, 0};
  if (writeClosed_) co_return IoResult{net::error::broken_pipe, 0};
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf.data());
  while (done < buf.size()) {
    size_t want = std::min(kWriteChunk, buf.size() - done);
    ::ERR_clear_error();
    size_t n = 0;
    int r = ::SSL_write_ex(ssl_, p + done, want, &n);
    if (r != 1) co_return IoResult{sslError(), done};
    done += n;
    if (auto ec = co_await flush(); ec) co_return IoResult{ec, done};
  }
  co_return IoResult{{}, done};
}

ErrorCode Conn::CloseWrite() {
  if (!ssl_ || closed_) return net::error::operation_aborted;
  if (writeClosed_) return {};
  writeClosed_ = true;
  ::ERR_clear_error();
  (void)::SSL_shutdown(ssl_);  // queues close_notify; reading goes on
  net::co_spawn(socket_.get_executor(), finishWrite(shared_from_this()), net::detached);
  return {};
}

net::awaitable<void> Conn::finishWrite(std::shared_ptr<Conn> self) {
  ErrorCode ec = co_await self->flush();
  if (!ec && !self->closed_) self->socket_.shutdown(net::socket_base::shutdown_send, ec);
}

net::awaitable<void> Conn::Shutdown() {
  if (ssl_ && !closed_ && !writeClosed_) {
    writeClosed_ = true;
    ::ERR_clear_error();
    (void)::SSL_shutdown(ssl_);
    ErrorCode ec = co_await flush();
    if (!ec) socket_.shutdown(net::socket_base::shutdown_send, ec);
  }
  Close();
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    ErrorCode ec;
    self->socket_.close(ec);
    self->flushDone_.cancel();
  });
}

}  // namespace korvel::listener::tls
