/*
 * Puts descriptors made by plain system calls into Asio sockets, then edits Asio's own state flags
 * to match. OpenStream creates a descriptor and passes it to AdoptStream, which assigns it first
 * and marks it second; PrepareAcceptor does the same for a listening socket that is already open.
 */
#include "platform/net/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "platform/net/context_cache.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace ops = asio::detail::socket_ops;

namespace detail {

asio::detail::reactor& reactorOf(const asio::any_io_executor& ex) {
  return CachedService<asio::detail::reactor>(asio::query(ex, asio::execution::context));
}

bool isSingleThreaded(const asio::any_io_executor& ex) {
  // target() gives null for a strand or any other wrapper, so these count as multi-threaded even
  // when one thread runs the context beneath.
  auto* e = ex.target<asio::io_context::executor_type>();
  return e != nullptr && IsSingleThreaded(e->context());
}

}  // namespace detail

namespace {

// Asio's view of a descriptor we made: already non-blocking, and not a duplicate of one that
// outlives it (so its close needs no explicit removal from the reactor).
void markOwned(tcp::socket& o) {
  auto& impl = detail::implOf(o);
  impl.state_ = static_cast<ops::state_type>((impl.state_ & ~ops::possible_dup) |
                                             ops::internal_non_blocking);
}

}  // namespace

boost::system::error_code AdoptStream(tcp::socket& s, const tcp& protocol, int fd) {
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  // Must follow assign, which sets the state flags afresh and would wipe the mark.
  if (!ec) markOwned(s);
  return ec;
}

boost::system::error_code OpenStream(tcp::socket& s, const tcp& protocol, int proto) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    proto != 0 ? proto : IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  auto ec = AdoptStream(s, protocol, fd);
  // A failed assign leaves the descriptor with us; after success the socket closes it.
  if (ec) ::close(fd);
  return ec;
}

boost::system::error_code PrepareAcceptor(tcp::acceptor& a) {
  int fd = a.native_handle();
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    return {errno, boost::system::system_category()};
  }
  auto& impl = detail::implOf(a);
  impl.state_ = static_cast<ops::state_type>(impl.state_ | ops::internal_non_blocking);
  return {};
}

}  // namespace korvel::platform
