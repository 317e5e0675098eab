#pragma once
// An Asio stream over a tunnel connection, for the HTTP forwarder's upstream side: Beast reads
// and writes it like a socket. A connection with a kernel socket of its own (DIRECT) is read
// and written on that socket directly, every byte counted into the connection (its tracker);
// any other goes through the connection's own operations.
//
// Used on the connection's executor only (the client session's), like the socket it wraps.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "constant/adapter.hpp"

namespace korvel::listener::http {

class ConnStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using wait_type = boost::asio::ip::tcp::socket::wait_type;
  static constexpr wait_type wait_read = boost::asio::ip::tcp::socket::wait_read;
  static constexpr wait_type wait_write = boost::asio::ip::tcp::socket::wait_write;

  explicit ConnStream(constant::ConnPtr conn)
      : conn_(std::move(conn)), sock_(conn_->NativeSocket()) {}

  executor_type get_executor() { return conn_->GetExecutor(); }
  // What a TLS stream over this one asks of its next layer.
  using lowest_layer_type = ConnStream;
  lowest_layer_type& lowest_layer() { return *this; }
  const constant::ConnPtr& Conn() const { return conn_; }
  // The kernel socket, or null for a connection without one.
  boost::asio::ip::tcp::socket* Native() const { return sock_; }
  int native_handle() const { return sock_ ? sock_->native_handle() : -1; }
  void native_non_blocking(bool on, boost::system::error_code& ec) {
    if (sock_) {
      sock_->native_non_blocking(on, ec);
    } else {
      ec = boost::asio::error::operation_not_supported;
    }
  }
  void shutdown(boost::asio::socket_base::shutdown_type, boost::system::error_code& ec) {
    ec = conn_->CloseWrite();
  }
  // What a splice moved past the stream's own operations.
  void CountRead(size_t n) { conn_->CountRead(n); }
  void CountWrite(size_t n) { conn_->CountWrite(n); }

  template <typename Token>
  auto async_wait(wait_type w, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, w](auto handler) {
          if (sock_) {
            sock_->async_wait(w, std::move(handler));
            return;
          }
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::asio::error::operation_not_supported);
          });
        },
        token);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (sock_) {
            sock_->async_read_some(bufs, counted(std::move(handler), &constant::Conn::CountRead));
            return;
          }
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size()) {
              first = b;
              break;
            }
          }
          boost::asio::co_spawn(get_executor(), readVia(conn_, first), ioResult(std::move(handler)));
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (sock_) {
            sock_->async_write_some(bufs,
                                    counted(std::move(handler), &constant::Conn::CountWrite));
            return;
          }
          std::vector<boost::asio::const_buffer> copy;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::const_buffer b = *it;
            if (b.size()) copy.push_back(b);
          }
          boost::asio::co_spawn(get_executor(), writeVia(conn_, std::move(copy)),
                                ioResult(std::move(handler)));
        },
        token, buffers);
  }

 private:
  // The socket's completion, counted into the connection, then the caller's handler (on the
  // handler's own executor).
  template <typename Handler>
  auto counted(Handler handler, void (constant::Conn::*count)(size_t)) {
    auto ex = boost::asio::get_associated_executor(handler, sock_->get_executor());
    return boost::asio::bind_executor(
        ex, [conn = conn_, count, h = std::move(handler)](boost::system::error_code ec,
                                                           size_t n) mutable {
          if (n) ((*conn).*count)(n);
          std::move(h)(ec, n);
        });
  }
  // A connection operation's result handed to a stream operation's handler (an operation
  // that ended by an exception fails).
  template <typename Handler>
  static auto ioResult(Handler handler) {
    return [h = std::move(handler)](std::exception_ptr e, constant::IoResult r) mutable {
      if (e && !r.Ec) r.Ec = boost::asio::error::fault;
      std::move(h)(r.Ec, r.N);
    };
  }
  // Coroutine functions taking their arguments by value: the tasks own what they use.
  static boost::asio::awaitable<constant::IoResult> readVia(constant::ConnPtr conn,
                                                            boost::asio::mutable_buffer b) {
    co_return co_await conn->ReadSome(b);
  }
  static boost::asio::awaitable<constant::IoResult> writeVia(
      constant::ConnPtr conn, std::vector<boost::asio::const_buffer> bufs) {
    size_t total = 0;
    for (const auto& b : bufs) {
      auto r = co_await conn->Write(b);
      total += r.N;
      if (r.Ec) co_return constant::IoResult{r.Ec, total};
    }
    co_return constant::IoResult{{}, total};
  }

  constant::ConnPtr conn_;
  boost::asio::ip::tcp::socket* sock_;
};

}  // namespace korvel::listener::http
