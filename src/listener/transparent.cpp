// The transparent listeners of Linux: redirect (netfilter REDIRECT; the destination is
// SO_ORIGINAL_DST of the accepted socket) and TPROXY (an IP_TRANSPARENT socket; the
// destination is the accepted socket's own local end, and for datagrams the IP_ORIGDSTADDR
// that the kernel hands over with each one). Answers to TPROXY datagrams leave from the
// address the client sent to, through transparent sockets bound to it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/format.hpp"
#include "listener/server.hpp"
#include "listener/socket_util.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace net = boost::asio;
using net::ip::tcp;
using net::ip::udp;

namespace {

// The socket option that reads a redirected connection's first destination, for IPv4 and IPv6 alike
// (the kernel headers that name it do not build beside glibc's).
constexpr int kOriginalDst = 80;

// Turns the kernel's socket address into an Asio endpoint. Ports arrive in network byte order, so
// the bytes 0x01 0xBB give 443. An IPv4 address carried in IPv6-mapped form comes out as plain
// IPv4, so a client looks the same on a dual-stack socket as on an IPv4 one. Another family,
// including the zero of a structure nobody filled, gives nullopt.
template <typename Endpoint>
std::optional<Endpoint> fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    net::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a.sin_addr, 4);
    return Endpoint(net::ip::address_v4(b), ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    net::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a.sin6_addr, 16);
    return Endpoint(Unmapped(net::ip::address_v6(b)), ntohs(a.sin6_port));
  }
  return std::nullopt;
}

// Where a redirected connection was going.
std::optional<tcp::endpoint> originalDst(int fd, bool v6) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = v6 ? ::getsockopt(fd, SOL_IPV6, kOriginalDst, &ss, &len)
              : ::getsockopt(fd, SOL_IP, kOriginalDst, &ss, &len);
  if (rc != 0) return std::nullopt;
  return fromSockaddr<tcp::endpoint>(ss);
}

// The parse result is dereferenced unchecked: the text comes from an address object, not from user
// input, and a caller must keep it that way.
socks::Addr targetOf(const net::ip::address& a, uint16_t port) {
  return *socks::ParseHostPort(Unmapped(a).to_string(), port);
}

// Takes redirected or TPROXY connections, works out where each was going and hands it to the
// tunnel. It must be owned by a shared_ptr before Open or Close, since both call
// shared_from_this().
class transparentTCP final : public Listener, public std::enable_shared_from_this<transparentTCP> {
 public:
  transparentTCP(TransparentKind kind, const Env& env, inbound::Additions additions,
                 std::string raw)
      : kind_(kind),
        env_(env),
        strand_(net::make_strand(env.Executor)),
        acceptors_(env.Shards, strand_),
        additions_(std::move(additions)),
        raw_(std::move(raw)) {}

  Status Open(ListenConfig lc) {
    auto ep = ResolveListenAddr(raw_);
    if (!ep) return Fail(ep.error());
    // Set from the kind, whatever the caller's config says: TPROXY needs a transparent socket,
    // while redirect finds its destination by a socket option instead.
    lc.Transparent = kind_ == TransparentKind::kTProxy;
    auto bound = acceptors_.Listen(*ep, lc, /*clientFirst=*/false, env_.SteerByCPU, raw_);
    if (!bound) return Fail(bound.error());
    address_ = *bound;
    transparentTCP* self = this;  // kept alive by the accept loops while they run
    acceptors_.Start(shared_from_this(), env_.Executor,
                     [self](tcp::socket sock, const tcp::endpoint& peer,
                            const std::optional<tcp::endpoint>& local) {
                       self->accepted(std::move(sock), peer, local);
                     });
    return Ok();
  }

  std::string Address() const override { return address_; }
  const std::string& RawAddress() const override { return raw_; }
  void Close() override {
    // The exchange lets one caller through; a second or concurrent Close returns here without
    // touching the acceptors.
    if (closed_.exchange(true)) return;
    acceptors_.Close(shared_from_this());
  }

 private:
  // Runs for each accepted connection. Returning early destroys sock, which closes the connection.
  void accepted(tcp::socket sock, const tcp::endpoint& peer,
                const std::optional<tcp::endpoint>& local) {
    boost::system::error_code ec;
    auto here = local ? *local : sock.local_endpoint(ec);
    std::optional<tcp::endpoint> dst;
    if (kind_ == TransparentKind::kRedir) {
      // A dual-stack listener reports an IPv4 client's connection with an IPv6-mapped local
      // address. That is IPv4 to the kernel, so the lookup must go through SOL_IP: is_v6() is
      // true, but the unmapped form is IPv4, and the flag ends up false. Only a genuine IPv6
      // address selects SOL_IPV6.
      dst = originalDst(sock.native_handle(),
                        here.address().is_v6() && !Unmapped(here.address()).is_v4());
    } else {
      // Asked of the socket itself and checked: on an error Asio returns an empty endpoint, which
      // must not be passed on as a destination.
      dst = sock.local_endpoint(ec);
      if (ec) dst.reset();
    }
    if (!dst) {
      log::Debugln("[%s] %s: no original destination",
                   kind_ == TransparentKind::kRedir ? "Redir" : "TProxy", EndpointText(peer));
      return;  // the socket closes
    }
    inbound::ConnEnds ends{peer, here};
    auto type = kind_ == TransparentKind::kRedir ? constant::Type::kREDIR : constant::Type::kTPROXY;
    auto md = inbound::NewSocket(targetOf(dst->address(), dst->port()), ends, type, additions_);
    HandOff(*env_.Tunnel, std::move(sock), std::move(md), {});
  }

  TransparentKind kind_;
  Env env_;
  // Declared before acceptors_, which is constructed from it; members are initialised in this
  // order.
  net::any_io_executor strand_;
  AcceptorGroup acceptors_;
  inbound::Additions additions_;
  std::string raw_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

// The sockets that answer as the addresses clients sent to, one per address (reused for every
// answer from it), at most kMax of them: the least recently used one goes first. Such a socket
// is bound to the client's destination, so the kernel may deliver the client's next datagrams
// for that destination to it rather than to the listener: each one reads too, and what it
// reads goes the listener's way.
class repliers : public std::enable_shared_from_this<repliers> {
 public:
  // A datagram from client for dst.
  using Handler = std::function<void(const udp::endpoint& client, const udp::endpoint& dst,
                                     std::span<const uint8_t> data)>;
  repliers(net::any_io_executor strand, Handler handler)
      : strand_(std::move(strand)), handler_(std::move(handler)) {}

  // Sends data to the client with from as its source address. May be called from any thread. mu_
  // is held through sendto, so a socket cannot be evicted, and its descriptor closed, between the
  // lookup and the send.
  Status Send(const udp::endpoint& from, udp::endpoint to, std::span<const uint8_t> data) {
    std::lock_guard l(mu_);
    if (closed_) return Fail("tproxy listener closed");
    auto sock = get(from);
    if (!sock) {
      return Fail(Errorf("answer as %s: %s", EndpointText({from.address(), from.port()}),
                         std::strerror(errno)));
    }
    // The client's address in the family of the socket that answers.
    if (from.address().is_v4() && to.address().is_v6()) {
      // A mapped IPv6 address becomes plain IPv4 here, and the branch below does the reverse: the
      // address passed to sendto has to be of the family the socket was created with.
      to = udp::endpoint(Unmapped(to.address()), to.port());
    } else if (from.address().is_v6() && to.address().is_v4()) {
      to = udp::endpoint(net::ip::make_address_v6(net::ip::v4_mapped, to.address().to_v4()),
                         to.port());
    }
    // Never waits, because mu_ is held: a full send buffer comes back as an error and this one
    // datagram is not sent.
    if (::sendto(sock->native_handle(), data.data(), data.size(), MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size())) < 0) {
      return Fail(Error(std::error_code(errno, std::system_category())));
    }
    return Ok();
  }
  void Close() {
    std::lock_guard l(mu_);
    // Set under the same lock Send takes, so no new answering socket can appear after the list has
    // been emptied.
    closed_ = true;
    for (auto& [ep, sock] : order_) closeOnStrand(sock);
    order_.clear();
    index_.clear();
  }

 private:
  static constexpr size_t kMax = 256;
  using Socket = std::shared_ptr<udp::socket>;
  struct hash {
    size_t operator()(const udp::endpoint& e) const {
      return std::hash<std::string>{}(e.address().to_string()) ^ e.port();
    }
  };
  // The read loop waits on the socket on the strand, and an Asio socket may not be used from two
  // threads at once, so the close is posted there. It also cancels the pending wait, which ends
  // the loop. The lambda's copy keeps the socket alive until then.
  void closeOnStrand(Socket sock) {
    net::post(strand_, [sock] {
      boost::system::error_code ec;
      sock->close(ec);
    });
  }
  // Under mu_.
  Socket get(const udp::endpoint& from) {
    if (auto it = index_.find(from); it != index_.end()) {
      // Moves the entry to the front as the most recently used. splice relinks the node without
      // invalidating iterators, so the one kept in index_ stays good.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    int fd = ::socket(from.address().is_v4() ? AF_INET : AF_INET6,
                      SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // Address reuse matters here: an evicted socket stays bound until its posted close has run,
    // and a new one for the same address may be wanted before that.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The transparent option has to come before bind, since the address usually belongs to a
    // remote host and bind would otherwise refuse it.
    if (!SetTransparent(fd) || ::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0) {
      // close() may overwrite errno, and Send builds its message from it after a null return.
      int e = errno;
      ::close(fd);
      errno = e;
      return nullptr;
    }
    auto sock = std::make_shared<udp::socket>(strand_);
    boost::system::error_code ec;
    sock->assign(from.address().is_v4() ? udp::v4() : udp::v6(), fd, ec);
    // A failed assign leaves the descriptor with us, so it is closed by hand; after a successful
    // one the socket object owns it.
    if (ec) {
      ::close(fd);
      errno = ec.value();
      return nullptr;
    }
    net::co_spawn(strand_, readLoop(shared_from_this(), sock, from),
                  log::Detached("[TProxy] UDP answer socket"));
    // The new entry goes in front, so the eviction below cannot pick it. With 256 addresses held,
    // a 257th makes the size 257 and the back entry goes. Its index_ key is read from the list
    // node, hence the erase before pop_back.
    order_.emplace_front(from, sock);
    index_[from] = order_.begin();
    if (order_.size() > kMax) {
      closeOnStrand(order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return sock;
  }
  // Until the socket is closed. Every loop runs on the strand, so they share one buffer.
  static net::awaitable<void> readLoop(std::shared_ptr<repliers> self, Socket sock,
                                       udp::endpoint at) {
    for (;;) {
      auto [ec] =
          co_await sock->async_wait(udp::socket::wait_read, net::as_tuple(net::use_awaitable));
      // A wait may have completed successfully just before the close ran, so the socket's state is
      // checked as well as the error.
      if (ec || !sock->is_open()) co_return;
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock->native_handle(), self->buf_.data(), self->buf_.size(),
                               MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // Usually the queue is empty, and the outer loop waits again. Zero is not an end: it is an
        // empty datagram and is passed on.
        if (n < 0) break;
        auto client = fromSockaddr<udp::endpoint>(from);
        if (!client) continue;
        // The span points into the shared buffer, which the next read overwrites, so the handler
        // must copy what it keeps. mu_ is not held here, so an answer sent from within the handler
        // can take it.
        self->handler_(*client, at, std::span<const uint8_t>(self->buf_.data(), size_t(n)));
      }
    }
  }

  net::any_io_executor strand_;
  Handler handler_;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so such datagrams are not cut.
  std::array<uint8_t, 65536> buf_{};  // used on the strand only
  std::mutex mu_;
  bool closed_ = false;
  // Most recently used first. index_ holds an iterator to each node, so the two must change
  // together, under mu_.
  std::list<std::pair<udp::endpoint, Socket>> order_;
  std::unordered_map<udp::endpoint, std::list<std::pair<udp::endpoint, Socket>>::iterator, hash>
      index_;
};

// One client datagram on its way through the tunnel. It shares ownership of the repliers, so
// answering after the listener is gone is still a defined call that returns an error once they are
// closed.
class tproxyPacket final : public constant::UDPPacket {
 public:
  tproxyPacket(std::shared_ptr<repliers> r, udp::endpoint client, std::vector<uint8_t> data)
      : r_(std::move(r)), client_(client), data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  Status WriteBack(std::span<const uint8_t> data, const udp::endpoint& from) override {
    return r_->Send(from, client_, data);
  }
  // Swapping with an empty vector gives the memory back, which clear() would not. The client
  // address stays, so WriteBack still works afterwards.
  void Drop() override { std::vector<uint8_t>().swap(data_); }
  std::string LocalAddr() const override {
    return EndpointText(tcp::endpoint(client_.address(), client_.port()));
  }

 private:
  std::shared_ptr<repliers> r_;
  udp::endpoint client_;
  std::vector<uint8_t> data_;
};

class tproxyUDP final : public Listener, public std::enable_shared_from_this<tproxyUDP> {
 public:
  tproxyUDP(const Env& env, inbound::Additions additions, std::string raw)
      : env_(env),
        strand_(net::make_strand(env.Executor)),
        sock_(strand_),
        additions_(std::move(additions)),
        raw_(std::move(raw)) {}

  Status Open(ListenConfig lc) {
    // The listener owns the repliers, so a strong pointer in their handler would form a cycle and
    // neither would be freed.
    std::weak_ptr<tproxyUDP> weak = weak_from_this();
    repliers_ = std::make_shared<repliers>(
        strand_, [weak](const udp::endpoint& client, const udp::endpoint& dst,
                        std::span<const uint8_t> data) {
          if (auto self = weak.lock()) self->handle(client, dst, data);
        });
    auto ep = ResolveListenAddr(raw_);
    if (!ep) return Fail(ep.error());
    udp::endpoint uep(ep->address(), ep->port());
    boost::system::error_code ec;
    sock_.open(uep.protocol(), ec);
    if (ec) return Fail(Errorf("listen udp %s: %s", raw_, ec.message()));
    lc.Transparent = true;
    if (auto st = ApplyListenOptions(sock_.native_handle(), lc, false); !st) return st;
    int on = 1;
    int fd = sock_.native_handle();
    bool v6 = uep.address().is_v6();
    // On an IPv6 socket a failure of the IPv4 option is tolerated, as the IPv6 one below is the
    // one required there. Both are tried because a dual-stack socket can also receive IPv4
    // datagrams.
    if (::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) != 0 && !v6) {
      return Fail(Errorf("listen udp %s: IP_RECVORIGDSTADDR: %s", raw_, std::strerror(errno)));
    }
    if (v6 && ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof on) != 0) {
      return Fail(Errorf("listen udp %s: IPV6_RECVORIGDSTADDR: %s", raw_, std::strerror(errno)));
    }
    sock_.bind(uep, ec);
    if (ec) return Fail(Errorf("listen udp %s: %s", raw_, ec.message()));
    // Read back after bind, so a configured port of 0 is replaced by the one the kernel chose.
    local_ = sock_.local_endpoint(ec);
    address_ = EndpointText(tcp::endpoint(local_.address(), local_.port()));
    net::co_spawn(strand_, readLoop(shared_from_this()), log::Detached("[TProxy] UDP listener"));
    return Ok();
  }

  std::string Address() const override { return address_; }
  const std::string& RawAddress() const override { return raw_; }
  void Close() override {
    // closed_ is set before the socket is closed, so when the close cancels the read loop's wait,
    // the loop sees the flag and returns instead of waiting again.
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();
    CloseOnStrand(strand_, [self] {
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
    if (repliers_) repliers_->Close();
  }

 private:
  // One datagram the rules sent here (to the listener or to an answering socket), on the
  // strand.
  void handle(const udp::endpoint& client, const udp::endpoint& dst,
              std::span<const uint8_t> data) {
    // Answering sockets may still deliver queued datagrams while their closes are pending; these
    // are dropped.
    if (closed_) return;
    log::RunGuarded(
        [&] {
          return "[TProxy] a datagram from " + EndpointText({client.address(), client.port()});
        },
        [&] {
          auto md =
              inbound::NewPacket(targetOf(dst.address(), dst.port()), client, local_, additions_);
          md->Type = constant::Type::kTPROXY;
          env_.Tunnel->HandleUDPPacket(
              std::make_unique<tproxyPacket>(repliers_, client,
                                             std::vector<uint8_t>(data.begin(), data.end())),
              std::move(md));
        });
  }

  static net::awaitable<void> readLoop(std::shared_ptr<tproxyUDP> self) {
    std::vector<uint8_t> buf(65536);
    while (!self->closed_) {
      auto [ec] = co_await self->sock_.async_wait(udp::socket::wait_read,
                                                  net::as_tuple(net::use_awaitable));
      if (ec) {
        if (self->closed_) co_return;
        continue;
      }
      // Everything queued, then wait again.
      while (!self->closed_) {
        sockaddr_storage from{};
        alignas(cmsghdr) char control[256];
        iovec iov{buf.data(), buf.size()};
        // Built anew for each datagram: recvmsg overwrites the name and control lengths with what
        // it received, and reusing them would shrink the room for the next one.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(self->sock_.native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0) break;
        std::optional<udp::endpoint> dst;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
              (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
            sockaddr_storage ss{};
            // The payload length is cmsg_len less the header. On 64-bit Linux an IPv4 destination
            // has cmsg_len 32 and a header of 16, leaving the 16 bytes of a sockaddr_in. The
            // minimum keeps the copy inside ss.
            std::memcpy(&ss, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof ss));
            dst = fromSockaddr<udp::endpoint>(ss);
          }
        }
        auto client = fromSockaddr<udp::endpoint>(from);
        if (!dst || !client) continue;  // not a datagram the rules sent here
        self->handle(*client, *dst, std::span<const uint8_t>(buf.data(), size_t(n)));
      }
    }
  }

  Env env_;
  // Must stay ahead of sock_, which is constructed on it.
  net::any_io_executor strand_;
  udp::socket sock_;
  inbound::Additions additions_;
  std::string raw_;
  std::string address_;
  udp::endpoint local_;
  std::shared_ptr<repliers> repliers_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<ListenerPtr> NewTransparentTCP(TransparentKind kind, const Env& env, const ListenConfig& lc,
                                      inbound::Additions additions, std::string addr) {
  if (additions.empty()) {
    additions = inbound::DefaultAdditions(kind == TransparentKind::kRedir ? "DEFAULT-REDIR"
                                                                          : "DEFAULT-TPROXY");
  }
  auto l = std::make_shared<transparentTCP>(kind, env, std::move(additions), std::move(addr));
  // Open runs only once the shared_ptr exists, because it calls shared_from_this().
  if (auto st = l->Open(lc); !st) return Fail(st.error());
  return ListenerPtr(l);
}

Result<ListenerPtr> NewTProxyUDP(const Env& env, const ListenConfig& lc,
                                 inbound::Additions additions, std::string addr,
                                 std::string defaultName) {
  if (additions.empty()) additions = inbound::DefaultAdditions(std::move(defaultName));
  auto l = std::make_shared<tproxyUDP>(env, std::move(additions), std::move(addr));
  if (auto st = l->Open(lc); !st) {
    // Marks the listener and its repliers closed before the half-opened object is let go.
    l->Close();
    return Fail(st.error());
  }
  return ListenerPtr(l);
}

}  // namespace korvel::listener
