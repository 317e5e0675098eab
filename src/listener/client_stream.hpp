#pragma once
// What the HTTP and SOCKS handlers need of a client connection besides reading and writing
// it, for each kind of client stream they serve: a plain accepted socket or a TLS stream.
// Internal to the listeners.

#include <sys/types.h>

#include <cerrno>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "constant/tunnel.hpp"
#include "adapter/inbound/metadata.hpp"
#include "listener/tls/stream.hpp"
#include "platform/net/deadline_list.hpp"

namespace korvel::listener {

// The connection's ends: what the accept reported, the rest asked of the connection.
inbound::ConnEnds EndsOf(const boost::asio::ip::tcp::socket& sock, const inbound::ConnEnds& known);
inbound::ConnEnds EndsOf(const tls::Stream& s, const inbound::ConnEnds& known);

// The tunnel takes the connection (and the bytes read past the handler's protocol).
void HandOff(constant::Tunnel& tunnel, tls::Stream s, constant::MetadataPtr md,
             std::string prefetched);

// Ends a connection the handler is done with (TLS: close_notify first).
boost::asio::awaitable<void> CloseClient(boost::asio::ip::tcp::socket& sock);
boost::asio::awaitable<void> CloseClient(tls::Stream& s);
// Ends a connection with a reset, so the client sees that what it got did not end as it
// should (an ordinary end would complete a body that runs to the end of the connection).
void AbortClient(boost::asio::ip::tcp::socket& sock);
void AbortClient(tls::Stream& s);

// The kernel socket to watch for the client going away while it waits for an answer, or
// null when it cannot be watched that way (bytes already waiting above the socket).
boost::asio::ip::tcp::socket* WatchSocket(boost::asio::ip::tcp::socket& sock);
boost::asio::ip::tcp::socket* WatchSocket(tls::Stream& s);

// One non-blocking attempt at once, before any wait through the reactor: handshake reads and
// writes on a plain socket nearly always complete at once, and the reactor's path costs a
// post and a turn of the loop each. Returns what recv/send returned (-1 with errno set; EAGAIN
// when it would have to wait). A TLS stream has no such path: always EAGAIN.
ssize_t TryRecv(boost::asio::ip::tcp::socket& sock, void* p, size_t n);
ssize_t TrySend(boost::asio::ip::tcp::socket& sock, const void* p, size_t n);
ssize_t TryRecv(tls::Stream& s, void* p, size_t n);
ssize_t TrySend(tls::Stream& s, const void* p, size_t n);
// The errno of a Try* that only has to wait.
bool WouldBlock(int err);

// Writes all n bytes: at once when the socket takes them, what is left through the reactor.
// False on an error.
template <typename Stream>
boost::asio::awaitable<bool> WriteAll(Stream& s, const void* p, size_t n) {
  ssize_t sent = TrySend(s, p, n);
  if (sent == static_cast<ssize_t>(n)) co_return true;
  if (sent < 0 && !WouldBlock(errno)) co_return false;
  size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
  auto [ec, w] = co_await boost::asio::async_write(
      s, boost::asio::buffer(static_cast<const char*>(p) + done, n - done),
      boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// Drops a client that has not finished its handshake (or, on a kept-alive HTTP connection,
// sent its next request head) within HandshakeTimeout(): its socket is shut down both ways,
// so the pending read ends and the handler with it. Arm and Disarm on the connection's
// executor; it never fires after Disarm, and Disarm comes before the client is handed on.
// Nearly every client finishes in time: on a per-core context the deadline is an entry of
// that thread's deadline list, which no connection costs a timer or a system call.
class HandshakeDeadline {
 public:
  HandshakeDeadline(const boost::asio::any_io_executor& ex, int fd) : dog_(ex), fd_(fd) {}
  void Arm();
  void Disarm() { dog_.Disarm(); }
  bool Fired() const { return dog_.Fired(); }

 private:
  platform::ListedWatchdog dog_;
  int fd_;
};
int LowestFd(boost::asio::ip::tcp::socket& sock);
int LowestFd(tls::Stream& s);

}  // namespace korvel::listener
