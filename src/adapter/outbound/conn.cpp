/*
 * Implements the stream and packet connections that outbound adapters return: two wrap Asio
 * sockets, the others answer without a network. Bytes read ahead during a handshake sit in buf_
 * and come before socket data in both ReadSome and Peek. Closing is guarded by the atomic closed_
 * flag, and the real work is dispatched to the executor with a shared_from_this reference, so
 * these objects must be owned by a shared_ptr. The packet wrapper converts between IPv4 and
 * IPv4-mapped addresses in both directions.
 */
#include "adapter/outbound/conn.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/addr.hpp"
#include "component/dialer/dialer.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/net.hpp"

namespace korvel::outbound {

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::string hostOf(const std::string& hostport) {
  auto hp = SplitHostPort(hostport);
  return hp ? hp->first : std::string();
}
}  // namespace

// Makes a random version 4 UUID. The generator is per thread and needs no lock, but its output is
// predictable, so the result serves as an identifier and not as a secret.
std::string NewUUID() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(std::random_device{}()) << 32)};
  uint64_t hi = rng(), lo = rng();
  // The third group gets its version digit: low bits f123 become 0123 after the mask and 4123
  // after the OR. The next line forces the top two bits of lo to 10, so the fourth group starts
  // with 8, 9, a or b.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 digits and 4 dashes fill
    // the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

SocketConn::SocketConn(net::ip::tcp::socket socket, std::string prefetched)
    : socket_(std::move(socket)), buf_(std::move(prefetched)) {}

std::optional<net::ip::tcp::endpoint> SocketConn::LocalEndpoint() const {
  ErrorCode ec;
  auto l = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return l;
}

std::optional<net::ip::tcp::endpoint> SocketConn::RemoteEndpoint() const {
  // The endpoint is remembered after the first success because the socket can no longer report it
  // once it is closed or disconnected.
  if (remote_) return remote_;
  ErrorCode ec;
  auto r = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  remote_ = r;
  return r;
}

SocketConn::~SocketConn() {
  // The hook runs here only if Close never did; the exchange keeps it from running twice.
  if (!closed_.exchange(true) && onClose_) onClose_();
}

net::awaitable<IoResult> SocketConn::ReadSome(net::mutable_buffer buf) {
  // Prefetched bytes are served without touching the socket, and one call never mixes the two
  // sources. With 10 bytes held and room for 4, the call returns 4 and leaves 6 for later.
  if (buffered() > 0) {
    size_t n = std::min(buf.size(), buffered());
    std::memcpy(buf.data(), buf_.data() + bufPos_, n);
    bufPos_ += n;
    if (bufPos_ == buf_.size()) {
      // Swapping with an empty string releases the memory, where clear() would usually keep the
      // capacity for the rest of the connection.
      std::string().swap(buf_);
      bufPos_ = 0;
    }
    co_return IoResult{{}, n};
  }
  auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
  co_return IoResult{ec, n};
}

net::awaitable<IoResult> SocketConn::Write(net::const_buffer buf) {
  // async_write goes on until the whole buffer is sent or an error occurs; after an error n is the
  // part that was sent.
  auto [ec, n] = co_await net::async_write(socket_, buf, kTuple);
  co_return IoResult{ec, n};
}

namespace {

// Peek returns a span into this per-thread buffer, so the caller must use the bytes before another
// Peek on the same thread overwrites them.
uint8_t* peekScratch() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[SocketConn::kMaxPeek]);
  return buf.get();
}

void setLowWater(int fd, size_t n) {
  int v = static_cast<int>(std::max<size_t>(n, 1));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
}

}  // namespace

// Shows up to kMaxPeek upcoming bytes without consuming them: first the prefetched ones, then what
// MSG_PEEK copies from the kernel. It waits until n bytes are visible, an error occurs or the
// deadline passes. With n = 5 and 2 bytes prefetched, the wait is for 3 more from the socket.
net::awaitable<constant::PeekResult> SocketConn::Peek(size_t n,
                                                      std::chrono::steady_clock::time_point deadline) {
  n = std::min(n, kMaxPeek);
  uint8_t* out = peekScratch();
  const size_t user = std::min(buffered(), kMaxPeek);
  std::memcpy(out, buf_.data() + bufPos_, user);
  const int fd = socket_.native_handle();
  ErrorCode ec;
  size_t seen = user;
  auto look = [&] {
    // MSG_PEEK returns the same bytes each time, so the count restarts from the prefetched part;
    // adding to the old count would count them twice.
    seen = user;
    // With the scratch buffer full the recv length would be 0, and its return value of 0 would be
    // mistaken for end of stream.
    if (user == kMaxPeek) return;
    ssize_t got = ::recv(fd, out + user, kMaxPeek - user, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) {
      seen += static_cast<size_t>(got);
    } else if (got == 0) {
      ec = net::error::eof;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = ErrorCode(errno, boost::system::system_category());
    }
  };
  look();
  while (seen < n && !ec) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ec = net::error::timed_out;
      break;
    }
    // A readiness wait queues behind the reactor's edge: with the low-water mark at what is
    // missing, the edge comes when enough is there (or at end of stream), not per segment.
    setLowWater(fd, n - user);
    // The wait has no timeout of its own, so the watchdog cancels it at the deadline. Its callback
    // refers to the local expired flag, hence the Disarm as soon as the wait returns.
    platform::Watchdog dog(socket_.get_executor());
    bool expired = false;
    dog.Arm(deadline, [this, &expired] {
      expired = true;
      ErrorCode e;
      socket_.cancel(e);
    });
    auto [wec] = co_await socket_.async_wait(net::socket_base::wait_read, kTuple);
    dog.Disarm();
    // A mark left high would hold back the readiness of later reads that need fewer bytes.
    setLowWater(fd, 1);
    // An aborted wait is not an error in itself: the expired and closed_ flags checked below tell
    // why it was cancelled.
    if (wec && wec != net::error::operation_aborted) ec = wec;
    // Data may have arrived just as the deadline fired, so the socket is looked at once more and a
    // timeout is reported only if bytes are still missing.
    look();
    if (expired && seen < n && !ec) ec = net::error::timed_out;
    if (closed_.load()) ec = net::error::operation_aborted;
  }
  // An error met on the way is dropped when n bytes are there; a short result carries both the
  // error and the bytes seen.
  co_return constant::PeekResult{seen >= n ? ErrorCode() : ec,
                                 std::span<const uint8_t>(out, seen)};
}

// Shuts down only the sending side, so the peer's remaining data can still be read.
ErrorCode SocketConn::CloseWrite() {
  ErrorCode ec;
  socket_.shutdown(net::socket_base::shutdown_send, ec);
  return ec;
}

void SocketConn::Abort() {
  // Set before Close, since the close handler reads it; on a connection already closed it has no
  // effect.
  reset_ = true;
  Close();
}

void SocketConn::Close() {
  if (closed_.exchange(true)) return;
  // The handler runs at once when already on the socket's executor and is queued otherwise; self
  // keeps the object alive until then. The reset option must be set while the descriptor is still
  // open.
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    ErrorCode ec;
    if (self->reset_) platform::SetResetOnClose(self->socket_.native_handle());
    self->socket_.close(ec);
    if (self->onClose_) {
      // Moving the hook out lets go of whatever it captured once it has run, even a reference to
      // this same connection.
      auto fn = std::move(self->onClose_);
      fn();
    }
  });
}

// Prefers the address actually connected to; without one it falls back to the host part of the
// configured address, or to an empty string if that cannot be split.
std::string SocketConn::RemoteDestination() const {
  if (auto r = RemoteEndpoint()) return dialer::FromAsio(r->address()).String();
  return hostOf(adapterAddr_);
}

UdpConn::UdpConn(net::ip::udp::socket socket, std::string adapterName, std::string adapterAddr,
                 Resolve resolve)
    : socket_(std::move(socket)),
      adapterName_(std::move(adapterName)),
      adapterAddr_(std::move(adapterAddr)),
      connID_(NewUUID()),
      resolve_(std::move(resolve)) {
  // Port and family are read once here. If that fails v6_ keeps its default, and WriteTo relies on
  // it to choose the address form.
  ErrorCode ec;
  auto l = socket_.local_endpoint(ec);
  if (!ec) {
    localPort_ = l.port();
    v6_ = l.address().is_v6();
  }
}

UdpConn::~UdpConn() {
  if (!closed_.exchange(true) && onClose_) onClose_();
}

namespace {
// A sender on a dual-stack socket as the IPv4 address it is, when it is one.
net::ip::udp::endpoint unmapped(const net::ip::udp::endpoint& from) {
  if (!from.address().is_v6() || !from.address().to_v6().is_v4_mapped()) return from;
  return {net::ip::make_address_v4(net::ip::v4_mapped, from.address().to_v6()), from.port()};
}
}  // namespace

net::awaitable<constant::Datagram> UdpConn::ReadFrom(net::mutable_buffer buf) {
  constant::Datagram d;
  auto [ec, n] = co_await socket_.async_receive_from(buf, d.From, kTuple);
  d.Ec = ec;
  d.N = n;
  d.From = unmapped(d.From);
  co_return d;
}

net::awaitable<ErrorCode> UdpConn::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(net::socket_base::wait_read, kTuple);
  co_return ec;
}

// Never blocks: with nothing queued, Ec holds the would-block error and the caller can await
// WaitReadable. An interrupted call is repeated.
constant::Datagram UdpConn::TryReadFrom(net::mutable_buffer buf) {
  constant::Datagram d;
  socklen_t len = static_cast<socklen_t>(d.From.capacity());
  ssize_t n;
  do {
    n = ::recvfrom(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                   d.From.data(), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    d.Ec = ErrorCode(errno, boost::system::system_category());
    d.From = {};
    return d;
  }
  // recvfrom wrote the sender's real address length into len, and the endpoint has to be cut from
  // full capacity to that size before it is used.
  d.From.resize(len);
  d.N = static_cast<size_t>(n);
  d.From = unmapped(d.From);
  return d;
}

net::awaitable<IoResult> UdpConn::WriteTo(net::const_buffer buf,
                                          const net::ip::udp::endpoint& to) {
  net::ip::udp::endpoint dst = to;
  // An IPv6 socket needs an IPv6 destination, so an IPv4 one is sent in mapped form; this is the
  // reverse of what unmapped does for received senders.
  if (v6_ && to.address().is_v4()) {
    dst = net::ip::udp::endpoint(
        net::ip::make_address_v6(net::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  auto [ec, n] = co_await socket_.async_send_to(buf, dst, kTuple);
  co_return IoResult{ec, n};
}

void UdpConn::Close() {
  if (closed_.exchange(true)) return;
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    ErrorCode ec;
    self->socket_.close(ec);
    if (self->onClose_) {
      auto fn = std::move(self->onClose_);
      fn();
    }
  });
}

std::string UdpConn::RemoteDestination() const { return hostOf(adapterAddr_); }

net::awaitable<Status> UdpConn::ResolveUDP(const constant::Context& ctx,
                                           constant::Metadata& metadata) {
  // Without a resolver the metadata stays unchanged and the call succeeds.
  if (!resolve_) co_return Ok();
  co_return co_await resolve_(ctx, metadata);
}

NopConn::NopConn(net::any_io_executor ex, std::chrono::steady_clock::duration dropDelay)
    : timer_(ex), dropDelay_(dropDelay) {}

// With no delay the read ends at once; with one it stays silent for dropDelay_ first, unless Close
// cancels the timer.
net::awaitable<IoResult> NopConn::ReadSome(net::mutable_buffer) {
  if (dropDelay_.count() > 0 && !closed_.load()) {
    timer_.expires_after(dropDelay_);
    co_await timer_.async_wait(kTuple);
  }
  // Once closed a read is cut off rather than ended: the relay then closes the client too,
  // where an end of stream would only half-close it and leave an idle client open.
  if (closed_.load()) co_return IoResult{net::error::operation_aborted, 0};
  co_return IoResult{net::error::eof, 0};
}

net::awaitable<IoResult> NopConn::Write(net::const_buffer buf) {
  // A dropping connection swallows what the client sends so that it sees nothing at all
  // until the silent read ends.
  if (dropDelay_.count() > 0 && !closed_.load()) co_return IoResult{{}, buf.size()};
  co_return IoResult{net::error::eof, 0};
}

void NopConn::Close() {
  // The flag is set before the timer is cancelled, so a read woken by the cancel sees it and
  // reports an abort.
  if (closed_.exchange(true)) return;
  net::dispatch(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

DiscardPacketConn::DiscardPacketConn(net::any_io_executor ex, std::string adapterName)
    : ex_(std::move(ex)), adapterName_(std::move(adapterName)), connID_(NewUUID()) {}

net::awaitable<constant::Datagram> DiscardPacketConn::ReadFrom(net::mutable_buffer) {
  co_return constant::Datagram{net::error::eof, 0, {}};
}

net::awaitable<IoResult> DiscardPacketConn::WriteTo(net::const_buffer buf,
                                                    const net::ip::udp::endpoint&) {
  // Reports the full size as sent although the datagram is dropped, so the sender sees no error.
  co_return IoResult{{}, buf.size()};
}

net::awaitable<Status> DiscardPacketConn::ResolveUDP(const constant::Context&,
                                                     constant::Metadata& metadata) {
  // A target known only by name gets the unspecified IPv4 address, which makes DstIP valid without
  // a DNS lookup; an address already present is kept.
  if (!metadata.DstIP.IsValid()) metadata.DstIP = IpAddr::V4(0, 0, 0, 0);
  co_return Ok();
}

}  // namespace korvel::outbound
