#pragma once
// Stream sockets the engine opens or accepts itself, and the readiness waits of its data path,
// at the least system calls Asio's reactor allows:
//
//   - sockets are born non-blocking and close-on-exec (socket/accept4 flags), and Asio is told
//     so, so their first asynchronous operation sets nothing (no FIONBIO), a process the engine
//     starts inherits none of them, and closing one needs no EPOLL_CTL_DEL (it is the only
//     descriptor of its file, as with the sockets Asio opens itself);
//   - AsyncAccept takes the client's address from accept4 itself;
//   - AsyncWaitReadable waits for data without re-arming the descriptor (Asio's async_wait
//     costs an EPOLL_CTL_MOD per wait): every socket is registered once, edge-triggered, for
//     its whole life.
//
// Linux with Asio's epoll reactor only. The sockets are plain Asio sockets afterwards; every
// other Asio operation works on them as usual. Thread affinity: as the socket's.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>

namespace korvel::platform {

namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The implementation behind an Asio socket or acceptor (its descriptor, state flags and
// reactor registration). The member is not public; an explicit instantiation may name it
// ([temp.spec]: access is not checked there), which hands out a pointer to it.
template <typename Tag, typename Tag::type Member>
struct memberOf {
  friend typename Tag::type pointerTo(Tag) { return Member; }
};
struct socketImpl {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>,
                                            asio::any_io_executor> asio::basic_socket<tcp>::*;
  friend type pointerTo(socketImpl);
};
struct acceptorImpl {
  using type =
      asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>,
                                   asio::any_io_executor> asio::basic_socket_acceptor<tcp>::*;
  friend type pointerTo(acceptorImpl);
};
template struct memberOf<socketImpl, &asio::basic_socket<tcp>::impl_>;
template struct memberOf<acceptorImpl, &asio::basic_socket_acceptor<tcp>::impl_>;

inline auto& implOf(tcp::socket& s) { return (s.*pointerTo(socketImpl{})).get_implementation(); }
inline auto& implOf(tcp::acceptor& a) {
  return (a.*pointerTo(acceptorImpl{})).get_implementation();
}
asio::detail::reactor& reactorOf(const asio::any_io_executor& ex);

// The operation being started on this thread: the reactor's speculative attempt runs inside
// start_op, any later one comes from the reactor after an event.
inline thread_local const void* tStarting = nullptr;

// A reactor operation that runs `perform(ec, starting)` whenever the descriptor may have become
// ready, and at the start when the reactor tries speculatively (`starting`): true ends it.
// Completes through the handler's executor, or is destroyed unrun when the context goes.
template <typename Perform, typename Handler>
class readyOp : public asio::detail::reactor_op {
 public:
  readyOp(Perform perform, Handler handler, asio::any_io_executor ex)
      : reactor_op(boost::system::error_code(), &doPerform, &doComplete),
        perform_(std::move(perform)),
        handler_(std::move(handler)),
        ex_(std::move(ex)) {}

  static readyOp* Make(Perform perform, Handler handler, asio::any_io_executor ex) {
    alloc a;
    readyOp* p = std::allocator_traits<alloc>::allocate(a, 1);
    return new (p) readyOp(std::move(perform), std::move(handler), std::move(ex));
  }

 private:
  using alloc = asio::recycling_allocator<readyOp>;

  static status doPerform(reactor_op* base) {
    auto* o = static_cast<readyOp*>(base);
    return o->perform_(o->ec_, tStarting == o) ? done : not_done;
  }

  static void doComplete(void* owner, asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<readyOp*>(base);
    Handler h(std::move(o->handler_));
    boost::system::error_code ec = o->ec_;
    auto results = o->perform_.Results();
    auto ex = asio::get_associated_executor(h, o->ex_);
    o->~readyOp();
    alloc a;
    std::allocator_traits<alloc>::deallocate(a, o, 1);
    if (owner == nullptr) return;  // the context is going: destroy unrun
    asio::dispatch(ex, [h = std::move(h), ec, results = std::move(results)]() mutable {
      std::apply([&](auto&&... r) { std::move(h)(ec, std::move(r)...); }, std::move(results));
    });
  }

  Perform perform_;
  Handler handler_;
  asio::any_io_executor ex_;
};

template <typename Perform, typename Object, typename Handler>
void startRead(Object& o, Perform perform, Handler&& handler, bool speculative) {
  auto& impl = implOf(o);
  auto ex = o.get_executor();
  using H = std::decay_t<Handler>;
  auto& reactor = reactorOf(ex);
  auto* op = readyOp<Perform, H>::Make(std::move(perform), std::forward<Handler>(handler), ex);
  tStarting = op;
  reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op,
                   /*is_continuation=*/false, speculative);
  tStarting = nullptr;
}

// accept4 with the new socket non-blocking and close-on-exec; aborted handshakes are skipped.
struct acceptPerform {
  int fd;
  int got = -1;
  tcp::endpoint peer;
  bool operator()(boost::system::error_code& ec, bool) {
    for (;;) {
      socklen_t len = static_cast<socklen_t>(peer.capacity());
      got = ::accept4(fd, peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (got >= 0) {
        peer.resize(len);
        return true;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      ec.assign(errno, boost::system::system_category());
      return true;
    }
  }
  std::tuple<int, tcp::endpoint> Results() { return {std::exchange(got, -1), peer}; }
};

// Readable, at end of stream, or failed. An event on the descriptor's read side says so (a
// rare stale one only costs the caller an empty read); at the start a poll looks unless
// `empty` says there is nothing to see. Not a peek: a peek takes a pending error (a reset)
// off the socket, and the caller's next read would then find an ordinary end of stream.
struct readablePerform {
  int fd;
  bool empty;
  bool operator()(boost::system::error_code&, bool starting) {
    if (!starting) return true;
    if (empty) return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;  // ready, or poll failed (the caller's read tells why)
  }
  std::tuple<> Results() { return {}; }
};

bool isSingleThreaded(const asio::any_io_executor& ex);

}  // namespace detail

// Opens a TCP socket of the protocol's family (IPPROTO_TCP, or `proto` for multipath TCP) into
// `s`, non-blocking and close-on-exec.
boost::system::error_code OpenStream(boost::asio::ip::tcp::socket& s,
                                     const boost::asio::ip::tcp& protocol, int proto = 0);
// Takes a descriptor this process just made non-blocking and close-on-exec (accept4 or socket
// with those flags) into `s`, which must be closed.
boost::system::error_code AdoptStream(boost::asio::ip::tcp::socket& s,
                                      const boost::asio::ip::tcp& protocol, int fd);
// Makes an open listening socket non-blocking and tells Asio so (AsyncAccept needs it).
boost::system::error_code PrepareAcceptor(boost::asio::ip::tcp::acceptor& a);

// Accepts one connection: completes with (error_code, fd, peer); fd is -1 on error. The new
// descriptor is non-blocking and close-on-exec (take it with AdoptStream). Cancelled by
// closing or cancelling the acceptor.
template <typename Token>
auto AsyncAccept(boost::asio::ip::tcp::acceptor& a, Token&& token) {
  return boost::asio::async_initiate<Token,
                                     void(boost::system::error_code, int,
                                          boost::asio::ip::tcp::endpoint)>(
      [&a](auto handler) {
        detail::startRead(a, detail::acceptPerform{a.native_handle(), -1, {}}, std::move(handler),
                          /*speculative=*/true);
      },
      token);
}

// Calls handler(error_code) once the socket has data, has ended or has failed (or with
// operation_aborted when it is closed or cancelled). `empty`: the caller has just found the
// socket empty (a read came back short or would have blocked) in this same handler, with no
// wait in between; on a context one thread runs, the wait then costs no system call at all.
// Otherwise the socket is looked at once first.
template <typename Handler>
void AsyncWaitReadable(boost::asio::ip::tcp::socket& s, bool empty, Handler&& handler) {
  // On a multi-threaded context another thread may take the socket's readiness between the
  // caller's look and this wait; only a look of our own then tells.
  bool skip = empty && detail::isSingleThreaded(s.get_executor());
  detail::startRead(s, detail::readablePerform{s.native_handle(), skip},
                    std::forward<Handler>(handler), /*speculative=*/true);
}

}  // namespace korvel::platform
