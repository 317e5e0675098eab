// The SOCKS5 UDP relay. A datagram is served only when its sender holds a live UDP
// association made over a TCP connection of the same address (after that connection's
// authentication), and the sender passes the admission test; anything else is dropped.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <shared_mutex>

#include "adapter/inbound/metadata.hpp"
#include "common/format.hpp"
#include "listener/server.hpp"
#include "listener/socket_util.hpp"
#include "transport/socks/codec.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace net = boost::asio;
using net::ip::udp;

namespace {

// The socket shared by the read loop and every packet's WriteBack. WriteBack sends with a
// non-blocking system call on the descriptor, under a shared lock that Close excludes, so a
// late reply never reaches a descriptor number that was reused.
struct relaySocket {
  explicit relaySocket(net::any_io_executor ex) : sock(ex) {}
  udp::socket sock;
  std::shared_mutex mu;
  bool open = true;
};

class packet final : public constant::UDPPacket {
 public:
  packet(std::shared_ptr<relaySocket> s, udp::endpoint client, UDPAssociationPtr assoc,
         std::vector<uint8_t> buf, size_t off)
      : s_(std::move(s)),
        client_(client),
        assoc_(std::move(assoc)),
        buf_(std::move(buf)),
        off_(off) {}

  std::span<const uint8_t> Data() const override {
    return {buf_.data() + off_, buf_.size() - off_};
  }

  Status WriteBack(std::span<const uint8_t> data, const udp::endpoint& from) override {
    // The association ended with its TCP connection: its client gets nothing more (and the
    // session, whose answers fail here, ends).
    if (!assoc_->Live) return Fail("udp association ended");
    auto addr = socks::Addr::FromIP(from.address(), from.port());
    uint8_t hdr[3 + socks::kMaxAddrLen];
    size_t n = socks::EncodeUDPHeader(addr, hdr);
    struct iovec iov[2] = {{hdr, n}, {const_cast<uint8_t*>(data.data()), data.size()}};
    struct msghdr msg {};
    msg.msg_name = client_.data();
    msg.msg_namelen = static_cast<socklen_t>(client_.size());
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    std::shared_lock lock(s_->mu);
    if (!s_->open) return Fail("udp relay closed");
    if (::sendmsg(s_->sock.native_handle(), &msg, MSG_DONTWAIT) < 0) {
      return Fail(Error(std::error_code(errno, std::system_category())));
    }
    return Ok();
  }

  // The session keeps its latest packet (its way back to the client): the payload goes now.
  void Drop() override {
    std::vector<uint8_t>().swap(buf_);
    off_ = 0;
  }

  std::string LocalAddr() const override { return UDPSessionKey(client_); }

 private:
  std::shared_ptr<relaySocket> s_;
  udp::endpoint client_;
  UDPAssociationPtr assoc_;
  std::vector<uint8_t> buf_;
  size_t off_;
};

class udpListener final : public Listener, public std::enable_shared_from_this<udpListener> {
 public:
  udpListener(const Env& env, inbound::Additions additions, AuthServer config,
              UDPAssociationsPtr assoc, bool isDefault)
      : env_(env),
        strand_(net::make_strand(env.Executor)),
        s_(std::make_shared<relaySocket>(strand_)),
        additions_(std::move(additions)),
        config_(std::move(config)),
        assoc_(std::move(assoc)),
        default_(isDefault) {}

  Status Open(const ListenConfig& lc) {
    auto tep = ResolveListenAddr(config_.Listen);
    if (!tep) return Fail(tep.error());
    udp::endpoint ep(tep->address(), tep->port());
    boost::system::error_code ec;
    auto& sock = s_->sock;
    // No address reuse: on a datagram port it would let any local user bind the same port
    // beside us and receive the associated clients' datagrams (UDP has no TIME_WAIT that
    // reuse would have to get past when the relay is opened again).
    sock.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) sock.set_option(net::ip::v6_only(false), ec);
    if (!ec) {
      if (auto st = ApplyListenOptions(sock.native_handle(), lc, false); !st) {
        return Fail(st.error());
      }
    }
    if (!ec) sock.bind(ep, ec);
    if (ec) return Fail(Errorf("listen udp %s: %s", config_.Listen, ec.message()));
    local_ = sock.local_endpoint(ec);
    address_ = EndpointText(net::ip::tcp::endpoint(local_.address(), local_.port()));
    return Ok();
  }

  void Start() {
    net::co_spawn(strand_, readLoop(shared_from_this()), log::Detached("[UDP] SOCKS relay"));
  }

  std::string Address() const override { return address_; }
  const std::string& RawAddress() const override { return config_.Listen; }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto s = s_;
    CloseOnStrand(strand_, [s] {
      std::unique_lock lock(s->mu);
      s->open = false;
      boost::system::error_code ec;
      s->sock.close(ec);
    });
  }

 private:
  static net::awaitable<void> readLoop(std::shared_ptr<udpListener> self) {
    std::vector<uint8_t> buf(65536);
    udp::endpoint sender;
    while (!self->closed_) {
      auto [ec, n] = co_await self->s_->sock.async_receive_from(net::buffer(buf), sender,
                                                                net::as_tuple(net::use_awaitable));
      if (ec) {
        if (self->closed_ || !self->s_->sock.is_open()) co_return;
        continue;
      }
      // One datagram that fails is dropped; the relay goes on.
      socks::Bytes datagram(buf.data(), n);
      log::RunGuarded(
          [&] {
            return "[UDP] a datagram from " + EndpointText({sender.address(), sender.port()});
          },
          [&] { self->onDatagram(datagram, sender); });
    }
  }

  void onDatagram(socks::Bytes data, const udp::endpoint& sender) {
    auto d = socks::DecodeUDPPacket(data);
    if (!d) return;
    auto assoc = assoc_ ? assoc_->Find(sender) : nullptr;
    if (!assoc) {
      log::Debugln("[UDP] dropped a datagram from %s: no live association",
                   sender.address().to_string());
      return;
    }
    AuthStorePtr store = config_.Store ? config_.Store : SharedAuthStore();
    if ((default_ || store == SharedAuthStore()) && !IsRemoteAddrDisAllowed(sender.address())) {
      return;
    }
    size_t off = static_cast<size_t>(d->Payload.data() - data.data());
    std::vector<uint8_t> copy(data.begin(), data.end());
    auto adds = additions_;
    adds.push_back(inbound::WithInUser(assoc->User));
    auto md = inbound::NewPacket(d->Dst, sender, local_, adds);
    env_.Tunnel->HandleUDPPacket(
        std::make_unique<packet>(s_, sender, std::move(assoc), std::move(copy), off),
        std::move(md));
  }

  Env env_;
  net::any_io_executor strand_;
  std::shared_ptr<relaySocket> s_;
  inbound::Additions additions_;
  AuthServer config_;
  UDPAssociationsPtr assoc_;
  bool default_;
  udp::endpoint local_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string UDPSessionKey(const udp::endpoint& client) {
  return EndpointText(net::ip::tcp::endpoint(client.address(), client.port()));
}

Result<ListenerPtr> NewUDP(const Env& env, const ListenConfig& lc, inbound::Additions additions,
                           AuthServer config, UDPAssociationsPtr assoc) {
  bool isDefault = additions.empty();
  if (isDefault) additions = inbound::DefaultAdditions(DefaultName(Kind::kSocks));
  auto l = std::make_shared<udpListener>(env, std::move(additions), std::move(config),
                                         std::move(assoc), isDefault);
  if (auto st = l->Open(lc); !st) return Fail(st.error());
  l->Start();
  return ListenerPtr(l);
}

}  // namespace korvel::listener
