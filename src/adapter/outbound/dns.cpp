// The "dns" outbound: DNS answered inside the engine.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/outbound.hpp"
#include "dns/relay.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"

namespace korvel::outbound {

using constant::Context;
using constant::Metadata;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using local = net::local::stream_protocol;

// Datagrams larger than this are not DNS queries we answer (dropped, reported written).
constexpr size_t kMaxDatagram = 2048;
// Queries being answered or waiting for the reader, per connection; more are dropped (as a
// lost datagram would be) so that a sender that never reads cannot grow them without bound.
constexpr size_t kMaxPending = 256;
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// What is answered inside the engine has no address of its own: it gets a fixed one, so the
// session's mappings and the connection list have one to show.
void answeredHere(Metadata& md) {
  if (!md.DstIP.IsValid()) md.DstIP = IpAddr::V4(127, 0, 0, 2);
}

// One end of a connected pair of local stream sockets.
class pairConn final : public constant::Conn, public std::enable_shared_from_this<pairConn> {
 public:
  explicit pairConn(local::socket s) : socket_(std::move(s)) {}
  net::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
    co_return IoResult{ec, n};
  }
  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    auto [ec, n] = co_await net::async_write(socket_, buf, kTuple);
    co_return IoResult{ec, n};
  }
  ErrorCode CloseWrite() override {
    ErrorCode ec;
    socket_.shutdown(net::socket_base::shutdown_send, ec);
    return ec;
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      ErrorCode ec;
      self->socket_.close(ec);
    });
  }

 private:
  local::socket socket_;
  std::atomic<bool> closed_{false};
};

// Queries written are answered in the background; answers wait in a slot of one (the
// answering task waits for the reader) as coming from the address the query was sent to.
// Every operation runs on the executor the connection was made on (the caller's session).
class dnsPacketConn final : public constant::PacketConn,
                            public std::enable_shared_from_this<dnsPacketConn> {
 public:
  dnsPacketConn(net::any_io_executor ex, std::string adapterName)
      : ex_(ex),
        readerWake_(ex, std::chrono::steady_clock::time_point::max()),
        answererWake_(ex, std::chrono::steady_clock::time_point::max()),
        adapterName_(std::move(adapterName)),
        connID_(NewUUID()) {}

  net::any_io_executor GetExecutor() override { return ex_; }

  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override {
    // The wake timers never expire; cancel() is the signal, so waiters never disturb each
    // other's waits.
    while (!slot_ && !closed_) co_await readerWake_.async_wait(kTuple);
    if (closed_) co_return constant::Datagram{net::error::operation_aborted, 0, {}};
    answer a = std::move(*slot_);
    slot_.reset();
    --pending_;
    answererWake_.cancel();
    size_t n = std::min(buf.size(), a.bytes.size());
    std::memcpy(buf.data(), a.bytes.data(), n);
    co_return constant::Datagram{{}, n, a.from};
  }

  net::awaitable<IoResult> WriteTo(net::const_buffer buf,
                                   const net::ip::udp::endpoint& to) override {
    if (closed_) co_return IoResult{net::error::operation_aborted, 0};
    if (buf.size() <= kMaxDatagram && pending_ < kMaxPending) {
      ++pending_;
      const auto* p = static_cast<const uint8_t*>(buf.data());
      net::co_spawn(ex_,
                    answerOne(shared_from_this(), std::vector<uint8_t>(p, p + buf.size()), to),
                    log::Detached("[DNS] an answer of the dns outbound"));
    }
    co_return IoResult{{}, buf.size()};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    net::dispatch(ex_, [self = shared_from_this()] {
      self->readerWake_.cancel();
      self->answererWake_.cancel();
    });
  }

  std::string LocalAddr() const override { return adapterName_ + "/" + connID_; }

  net::awaitable<Status> ResolveUDP(const Context&, Metadata& md) override {
    answeredHere(md);
    co_return Ok();
  }

 private:
  struct answer {
    std::vector<uint8_t> bytes;
    net::ip::udp::endpoint from;
  };

  static net::awaitable<void> answerOne(std::shared_ptr<dnsPacketConn> self,
                                        std::vector<uint8_t> query,
                                        net::ip::udp::endpoint to) {
    // Counted until the reader takes the answer (ReadFrom), or here when there is none.
    struct done {
      dnsPacketConn& c;
      bool queued = false;
      ~done() {
        if (!queued) --c.pending_;
      }
    } counted{*self};
    auto r = co_await dns::relayDnsPacket(Context::WithTimeout(kAnswerLimit), query,
                                          kMaxDatagram);
    if (!r) co_return;  // a query that does not unpack is not answered
    while (self->slot_ && !self->closed_) co_await self->answererWake_.async_wait(kTuple);
    if (self->closed_) co_return;
    self->slot_ = answer{std::move(*r), to};
    counted.queued = true;
    self->readerWake_.cancel();
  }

  net::any_io_executor ex_;
  net::steady_timer readerWake_, answererWake_;
  std::optional<answer> slot_;
  size_t pending_ = 0;  // on the executor, as everything above
  std::string adapterName_, connID_;
  std::atomic<bool> closed_{false};
};

net::awaitable<void> serveStream(std::shared_ptr<pairConn> c) {
  const std::chrono::steady_clock::duration noReadTimeout{};
  auto st = co_await dns::RelayDnsConn(c, noReadTimeout);
  if (!st) log::Debugln("[DNS] stream ended: %s", st.error());
}

}  // namespace

Dns::Dns(BaseOption opt) : Base(std::move(opt)) {}

net::awaitable<Result<constant::ConnPtr>> Dns::DialContext(const Context&, Metadata&) {
  auto ex = co_await net::this_coro::executor;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    co_return Fail(Errorf("dns stream: %s", std::strerror(errno)));
  }
  ErrorCode ec;
  local::socket ours(ex), theirs(net::make_strand(ex));
  ours.assign(local(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    co_return Fail(Errorf("dns stream: %s", ec.message()));
  }
  theirs.assign(local(), fds[1], ec);
  if (ec) {
    ::close(fds[1]);
    co_return Fail(Errorf("dns stream: %s", ec.message()));
  }
  auto served = std::make_shared<pairConn>(std::move(theirs));
  net::co_spawn(served->GetExecutor(), serveStream(served),
                log::Detached("[DNS] a stream of the dns outbound"));
  auto conn = std::make_shared<pairConn>(std::move(ours));
  conn->AppendToChains(*this);
  co_return conn;
}

net::awaitable<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(const Context&,
                                                                         Metadata& md) {
  log::Debugln("[DNS] hijack udp:%s from %s", md.RemoteAddress(), md.SourceAddress());
  answeredHere(md);
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_shared<dnsPacketConn>(ex, opt_.Name);
  conn->AppendToChains(*this);
  co_return conn;
}

net::awaitable<Status> Dns::ResolveUDP(const Context&, Metadata& md) {
  answeredHere(md);
  co_return Ok();
}

}  // namespace korvel::outbound
