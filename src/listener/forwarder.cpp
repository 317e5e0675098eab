/*
 * Passes whatever arrives on one local port to the tunnel, with a fixed target as its destination.
 * A forwarder serves either TCP or UDP, decided at construction. Open() parses the target, binds,
 * and starts the accept loops, which end in accepted(), or the readLoop() coroutine. Replies to
 * datagrams go straight out through the listening socket, whose state is shared with the packets
 * still held elsewhere. The object must be owned by a shared_ptr, because Open() and Close() take
 * references to it for work that outlasts the call.
 */
#include "listener/forwarder.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <shared_mutex>

#include "adapter/inbound/metadata.hpp"
#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace net = boost::asio;
using net::ip::tcp;
using net::ip::udp;

// Shared by the forwarder and its packets, so a late reply still finds valid state. Senders hold
// mu shared and closing holds it exclusively: replies can run in parallel, but none can use a
// descriptor that has been closed and perhaps reused.
struct Forwarder::udpState {
  explicit udpState(net::any_io_executor ex) : sock(ex) {}
  udp::socket sock;
  std::shared_mutex mu;
  bool open = true;
};

// One received datagram and the way back to its sender.
class Forwarder::rawPacket final : public constant::UDPPacket {
 public:
  rawPacket(std::shared_ptr<udpState> s, udp::endpoint from, std::vector<uint8_t> data)
      : s_(std::move(s)), from_(from), data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  // The endpoint argument is ignored: the client sees the reply come from the port it sent to. The
  // send must not block, since Close() needs the lock held here; a full socket buffer is returned
  // as an error.
  Status WriteBack(std::span<const uint8_t> data, const udp::endpoint&) override {
    std::shared_lock lock(s_->mu);
    if (!s_->open) return Fail("tunnel closed");
    if (::sendto(s_->sock.native_handle(), data.data(), data.size(), MSG_DONTWAIT, from_.data(),
                 static_cast<socklen_t>(from_.size())) < 0) {
      return Fail(Error(std::error_code(errno, std::system_category())));
    }
    return Ok();
  }
  // The session keeps its latest packet (its way back to the client) for as long as it
  // lives: the payload goes now.
  void Drop() override { std::vector<uint8_t>().swap(data_); }
  std::string LocalAddr() const override {
    return EndpointText(tcp::endpoint(from_.address(), from_.port()));
  }

 private:
  std::shared_ptr<udpState> s_;
  udp::endpoint from_;
  std::vector<uint8_t> data_;
};

// The UDP state is created for TCP too, but its socket then stays unopened. strand_ is declared
// before s_, so it is ready when s_ is built from it.
Forwarder::Forwarder(const Env& env, bool isTCP, std::string target, inbound::Additions additions)
    : env_(env),
      strand_(net::make_strand(env.Executor)),
      tcp_(isTCP),
      s_(std::make_shared<udpState>(strand_)),
      target_(std::move(target)),
      additions_(std::move(additions)) {
  // TCP: accepted as the proxy listeners accept.
  if (tcp_) acceptors_ = std::make_unique<AcceptorGroup>(env.Shards, strand_);
}

Status Forwarder::Open(const std::string& addr, const ListenConfig& lc) {
  // Parsed before binding, so a bad target leaves no socket behind, and before the loops start,
  // since they read dst_.
  auto target = socks::ParseAddr(target_);
  if (!target) return Fail(Errorf("invalid target address %s", target_));
  dst_ = *target;
  auto ep = ResolveListenAddr(addr);
  if (!ep) return Fail(ep.error());
  boost::system::error_code ec;
  if (tcp_) {
    // Whatever the forwarded protocol is, its server may speak first.
    auto bound = acceptors_->Listen(*ep, lc, /*clientFirst=*/false, env_.SteerByCPU, addr);
    if (!bound) return Fail(bound.error());
    address_ = *bound;
    Forwarder* self = this;  // kept alive by the accept loops while they run
    acceptors_->Start(shared_from_this(), env_.Executor,
                      [self](tcp::socket sock, const tcp::endpoint& peer,
                             const std::optional<tcp::endpoint>& local) {
                        self->accepted(std::move(sock), peer, local);
                      });
  } else {
    udp::endpoint uep(ep->address(), ep->port());
    s_->sock.open(uep.protocol(), ec);
    if (!ec) {
      if (auto st = ApplyListenOptions(s_->sock.native_handle(), lc, false); !st) {
        return Fail(st.error());
      }
    }
    // A failed open skips the options and the bind, and both errors end in the same message below.
    if (!ec) s_->sock.bind(uep, ec);
    if (ec) return Fail(Errorf("listen udp %s: %s", addr, ec.message()));
    // Asks the socket for its address because addr may have named port zero. Both fields are set
    // before the coroutine that reads local_ is started.
    auto l = s_->sock.local_endpoint(ec);
    local_ = l;
    address_ = EndpointText(tcp::endpoint(l.address(), l.port()));
    net::co_spawn(strand_, readLoop(shared_from_this()), log::Detached("[Tunnels] UDP forwarder"));
  }
  return Ok();
}

// Only the first call acts. The flag is set before the socket closes, so when the pending receive
// fails, readLoop() sees it and ends. The captured self keeps the forwarder alive until the strand
// has run the handler.
void Forwarder::Close() {
  if (closed_.exchange(true)) return;
  auto self = shared_from_this();
  if (acceptors_) acceptors_->Close(self);
  CloseOnStrand(strand_, [self] {
    boost::system::error_code ec;
    std::unique_lock lock(self->s_->mu);
    self->s_->open = false;
    self->s_->sock.close(ec);
  });
}

void Forwarder::accepted(tcp::socket sock, const tcp::endpoint& peer,
                         const std::optional<tcp::endpoint>& local) {
  inbound::ConnEnds ends{peer, local};
  // The acceptor may not supply the local end; the socket is asked then, and if that fails too the
  // field stays empty.
  if (!ends.Local) {
    boost::system::error_code eec;
    if (auto l = sock.local_endpoint(eec); !eec) ends.Local = l;
  }
  auto md = inbound::NewSocket(dst_, ends, constant::Type::kTUNNEL, additions_);
  HandOff(*env_.Tunnel, std::move(sock), std::move(md), {});
}

// The by-value self keeps the forwarder alive as long as the coroutine runs. The buffer exceeds
// the largest UDP payload, so no datagram is cut short.
net::awaitable<void> Forwarder::readLoop(std::shared_ptr<Forwarder> self) {
  std::vector<uint8_t> buf(65536);
  udp::endpoint from;
  while (!self->closed_) {
    auto [ec, n] = co_await self->s_->sock.async_receive_from(net::buffer(buf), from,
                                                              net::as_tuple(net::use_awaitable));
    // Errors arrive as values, not exceptions: after Close() they end the loop, before it they
    // cost one receive.
    if (ec) {
      if (self->closed_) co_return;
      continue;
    }
    // One datagram that fails is dropped; the forwarder goes on.
    const size_t len = n;
    auto name = [&] {
      return "[Tunnels] a datagram from " + EndpointText({from.address(), from.port()});
    };
    log::RunGuarded(name, [&] {
      auto md = inbound::NewPacket(self->dst_, from, self->local_, self->additions_);
      md->Type = constant::Type::kTUNNEL;
      // The payload is copied because the next receive overwrites buf while the packet may still
      // be in use.
      self->env_.Tunnel->HandleUDPPacket(
          std::make_unique<rawPacket>(self->s_, from,
                                      std::vector<uint8_t>(buf.begin(), buf.begin() + len)),
          std::move(md));
    });
  }
}

}  // namespace korvel::listener
