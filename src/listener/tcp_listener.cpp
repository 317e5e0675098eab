// The accept loop shared by the HTTP, SOCKS and mixed listeners and the tunnels forwarders.

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>

#include <unistd.h>

#include "common/format.hpp"
#include "listener/server.hpp"
#include "listener/socket_util.hpp"
#include "listener/tls/context.hpp"
#include "listener/tls/stream.hpp"
#include "log/log.hpp"
#include "platform/net/socket.hpp"

namespace korvel::listener {

namespace net = boost::asio;
using net::ip::tcp;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
}  // namespace

// NewTCP gives this name to a listener that was created without additions. The return after the
// switch covers a value outside the three kinds.
std::string DefaultName(Kind kind) {
  switch (kind) {
    case Kind::kHTTP:
      return "DEFAULT-HTTP";
    case Kind::kSocks:
      return "DEFAULT-SOCKS";
    case Kind::kMixed:
      return "DEFAULT-MIXED";
  }
  return "DEFAULT";
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = Unmapped(ep.address());
  if (a.is_v6()) return Sprintf("[%s]:%d", a.to_string(), ep.port());
  return Sprintf("%s:%d", a.to_string(), ep.port());
}

std::string ConnectionName::operator()() const {
  if (!md) return "[TCP] a connection";
  return Sprintf("[%s] %s --> %s", md->NetWork == constant::NetWork::kUDP ? "UDP" : "TCP",
                 md->SourceAddress(), md->RemoteAddress());
}

std::string PeerName::operator()() const {
  return Sprintf("[Inbound] connection from %s", EndpointText(peer));
}

void HandOff(constant::Tunnel& tunnel, tcp::socket sock, constant::MetadataPtr md,
             std::string prefetched) {
  // Executor and completion task are taken before the co_spawn call, because its arguments move
  // sock and md away and C++ does not fix the order in which arguments are evaluated.
  auto ex = sock.get_executor();
  auto backstop = ConnectionTask(md);
  net::co_spawn(ex, tunnel.HandleTCPConn(std::move(sock), std::move(md), std::move(prefetched)),
                std::move(backstop));
}

// Blocks the caller until fn has run on the strand. A call made from the strand itself would hold
// up the posted work and sit out the whole wait. The promise is shared so that a post that runs
// after the wait has ended still has one to set.
void CloseOnStrand(const net::any_io_executor& strand, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  net::post(strand, [fn, done] {
    fn();
    done->set_value();
  });
  // The io_context may be stopped (process end); do not wait for ever then.
  if (fut.wait_for(std::chrono::seconds(3)) != std::future_status::ready) fn();
}

// One acceptor and the executor it runs on. Accept loops and close handlers hold raw slot
// pointers, which stay valid when slots_ grows because each slot is a separate allocation.
struct AcceptorGroup::slot {
  explicit slot(net::any_io_executor e) : ex(e), acceptor(e) {}
  net::any_io_executor ex;
  tcp::acceptor acceptor;
  // Every accepted connection's local end, when the group is bound to one address.
  std::optional<tcp::endpoint> local;
};

AcceptorGroup::AcceptorGroup(const std::vector<net::any_io_executor>& shards,
                             const net::any_io_executor& single)
    : sharded_(!shards.empty()) {
  // Three shards give three slots, each on its own shard's executor; an empty list gives one slot
  // on the single executor.
  if (shards.empty()) {
    slots_.push_back(std::make_unique<slot>(single));
  } else {
    for (const auto& ex : shards) slots_.push_back(std::make_unique<slot>(ex));
  }
}

AcceptorGroup::~AcceptorGroup() = default;

Result<std::string> AcceptorGroup::Listen(const tcp::endpoint& ep, const ListenConfig& lc,
                                          bool clientFirst, bool steer,
                                          const std::string& listenText) {
  std::vector<tcp::acceptor*> group;
  for (auto& sl : slots_) group.push_back(&sl->acceptor);
  auto bound = ListenGroup(group, ep, lc, clientFirst, steer, listenText);
  if (!bound) return Fail(bound.error());
  if (!bound->address().is_unspecified()) {
    for (auto& sl : slots_) sl->local = *bound;
  }
  boost::system::error_code ec;
  // Read back from the socket, so a requested port of 0 is reported as the port the system picked.
  return EndpointText(slots_[0]->acceptor.local_endpoint(ec));
}

// Runs one accept loop per slot. The loops use this group through a raw pointer, so owner must be
// the object that keeps the group alive; each loop holds a copy until it returns.
void AcceptorGroup::Start(std::shared_ptr<const void> owner, const net::any_io_executor& shared,
                          Handler on) {
  for (auto& sl : slots_) {
    net::co_spawn(sl->ex, acceptLoop(owner, this, sl.get(), shared, on),
                  log::Detached("[Listener] accept loop"));
  }
}

void AcceptorGroup::Close(const std::shared_ptr<const void>& owner) {
  // Only the first call does the work. The flag is set before the acceptors close, so a loop woken
  // by the close finds it set and ends instead of retrying.
  if (closed_.exchange(true)) return;
  for (auto& sl : slots_) {
    slot* p = sl.get();
    // Closed on the slot's own executor, as the acceptor is not thread-safe and its loop may be
    // waiting on it. The captured owner keeps the slot alive should the post run late.
    CloseOnStrand(p->ex, [owner, p] {
      boost::system::error_code ec;
      p->acceptor.close(ec);
    });
  }
}

net::awaitable<void> AcceptorGroup::acceptLoop(std::shared_ptr<const void> owner,
                                               AcceptorGroup* self, slot* sl,
                                               net::any_io_executor shared, Handler on) {
  net::steady_timer backoff(sl->ex);
  while (!self->closed_) {
    // The accept reports the client's address itself (no lookup afterwards) and makes the
    // socket non-blocking and close-on-exec.
    auto [ec, fd, peer] = co_await platform::AsyncAccept(sl->acceptor, kTuple);
    if (ec) {
      // A closed acceptor fails every further accept, so the loop ends here; other errors are
      // treated as passing and tried again.
      if (self->closed_ || !sl->acceptor.is_open()) co_return;
      // Out of descriptors and similar: give the process a moment instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(20));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    // Sharded: the connection stays on this acceptor's thread; otherwise it gets a strand
    // of the shared context.
    net::any_io_executor connEx = sl->ex;
    // The shared context may run on several threads; a strand per connection keeps that
    // connection's handlers from overlapping while different connections still run in parallel.
    if (!self->sharded_) connEx = net::make_strand(shared);
    tcp::socket sock(connEx);
    // When adoption fails the socket has not taken over the descriptor, so it is closed by hand.
    // After success sock owns it.
    if (auto aec = platform::AdoptStream(sock, peer.protocol(), fd); aec) {
      ::close(fd);
      continue;
    }
    // Called inline: the next accept on this slot waits until the handler returns, so it must only
    // start work and not block.
    on(std::move(sock), peer, sl->local);
  }
}

namespace {

// Ties an AcceptorGroup to the protocol handlers. NewTCP calls Open and then Start; each accepted
// connection goes through accepted to serve or serveTLS, and both end in dispatch. It must be
// owned by a shared_ptr, since Start, Close and accepted call shared_from_this.
class tcpListener final : public Listener, public std::enable_shared_from_this<tcpListener> {
 public:
  tcpListener(Kind kind, const Env& env, inbound::Additions additions, AuthServer config,
              UDPAssociationsPtr assoc, bool isDefault,
              std::shared_ptr<const tls::ServerContext> tlsContext)
      : kind_(kind),
        env_(env),
        acceptors_(env.Shards, net::make_strand(env.Executor)),
        additions_(std::move(additions)),
        config_(std::move(config)),
        assoc_(std::move(assoc)),
        default_(isDefault),
        tls_(std::move(tlsContext)) {}

  Status Open(const ListenConfig& lc) {
    auto ep = ResolveListenAddr(config_.Listen);
    if (!ep) return Fail(ep.error());
    // HTTP and SOCKS clients speak first.
    auto bound = acceptors_.Listen(*ep, lc, /*clientFirst=*/true, env_.SteerByCPU, config_.Listen);
    if (!bound) return Fail(bound.error());
    // Set before Start launches the accept loops and not changed afterwards, so Address needs no
    // lock.
    address_ = *bound;
    return Ok();
  }

  void Start() {
    tcpListener* self = this;  // kept alive by the accept loops while they run
    acceptors_.Start(shared_from_this(), env_.Executor,
                     [self](tcp::socket sock, const tcp::endpoint& peer,
                            const std::optional<tcp::endpoint>& local) {
                       self->accepted(std::move(sock), peer, local);
                     });
  }

  std::string Address() const override { return address_; }
  const std::string& RawAddress() const override { return config_.Listen; }

  void Close() override { acceptors_.Close(shared_from_this()); }

 private:
  // A connection as accepted: refused, or served on its own executor.
  void accepted(tcp::socket sock, const tcp::endpoint& peer,
                const std::optional<tcp::endpoint>& local) {
    AuthStorePtr store = config_.Store ? config_.Store : SharedAuthStore();
    // The address checks cover listeners created without additions and those using the shared
    // store. A listener with its own additions and its own store skips both checks.
    if (default_ || store == SharedAuthStore()) {
      // A false result refuses the peer: the socket is closed before any byte is read or a TLS
      // handshake begins.
      if (!IsRemoteAddrDisAllowed(peer.address())) {
        boost::system::error_code rec;
        sock.close(rec);
        return;
      }
      // Replaces only this connection's local store pointer; config_ and other connections keep
      // theirs.
      if (SkipAuthRemoteAddr(peer.address())) store = PassThroughAuthStore();
    }
    // No-delay and keep-alive come with the accept (set on the listening socket).
    auto exec = sock.get_executor();
    inbound::ConnEnds ends{peer, local};
    auto self = shared_from_this();
    if (tls_) {
      net::co_spawn(exec,
                    serveTLS(std::move(self), std::move(sock), std::move(store), std::move(ends)),
                    PeerTask(peer));
    } else {
      net::co_spawn(exec,
                    serve(std::move(self), std::move(sock), std::move(store), std::move(ends)),
                    PeerTask(peer));
    }
  }

  // Static, with the listener passed as a parameter, so that the coroutine owns its reference and
  // can drop it. What the handler needs is copied out first.
  static net::awaitable<void> serve(std::shared_ptr<tcpListener> self, tcp::socket sock,
                                    AuthStorePtr store, inbound::ConnEnds ends) {
    // Held by reference beyond the listener's life, so the tunnel must outlive every connection.
    constant::Tunnel& tunnel = *self->env_.Tunnel;
    inbound::Additions adds = self->additions_;
    UDPAssociationsPtr assoc = self->assoc_;
    Kind kind = self->kind_;
    self.reset();  // a served connection does not keep a closed listener alive
    co_await dispatch(kind, std::move(sock), tunnel, std::move(store), std::move(adds),
                      std::move(assoc), std::move(ends));
  }

  // The kind's handler, on a plain socket or a TLS stream.
  template <typename Stream>
  static net::awaitable<void> dispatch(Kind kind, Stream stream, constant::Tunnel& tunnel,
                                       AuthStorePtr store, inbound::Additions adds,
                                       UDPAssociationsPtr assoc, inbound::ConnEnds ends) {
    std::string prefetched;  // named: g++ 12 mishandles braced temporaries inside co_await
    if (kind == Kind::kHTTP) {
      co_await HandleHTTP(std::move(stream), std::move(prefetched), tunnel, std::move(store),
                          std::move(adds), std::move(ends));
    } else {
      // Serves both remaining kinds; the flag is true for kMixed and false for kSocks.
      co_await HandleSocks(std::move(stream), std::move(prefetched), tunnel, std::move(store),
                           std::move(adds), std::move(assoc), kind == Kind::kMixed,
                           std::move(ends));
    }
  }

  // The handshake first, then the kind's handler on the TLS stream.
  static net::awaitable<void> serveTLS(std::shared_ptr<tcpListener> self, tcp::socket sock,
                                       AuthStorePtr store, inbound::ConnEnds ends) {
    boost::system::error_code ec;
    // The local end is missing when the group listens on an unspecified address. It is asked for
    // now because the next step moves the socket away; on failure it stays empty.
    if (!ends.Local) {
      if (auto l = sock.local_endpoint(ec); !ec) ends.Local = l;
    }
    // Built while self is still held, since the constructor reads the listener's TLS context.
    auto conn = std::make_shared<tls::Conn>(std::move(sock), *self->tls_, ends.Local, ends.Remote);
    constant::Tunnel& tunnel = *self->env_.Tunnel;
    inbound::Additions adds = self->additions_;
    UDPAssociationsPtr assoc = self->assoc_;
    Kind kind = self->kind_;
    auto timeout = self->config_.TLSHandshakeTimeout;
    // From here the listener may be destroyed, even during the handshake, so self must not be used
    // below. The timeout was copied for this reason.
    self.reset();
    ec = co_await conn->Handshake(timeout);
    if (ec) {
      log::Debugln("[%s] TLS handshake failed: %s",
                   ends.Remote ? EndpointText(*ends.Remote) : std::string(), ec.message());
      conn->Close();
      co_return;
    }
    co_await dispatch(kind, tls::Stream(std::move(conn)), tunnel, std::move(store),
                      std::move(adds), std::move(assoc), std::move(ends));
  }

  Kind kind_;
  Env env_;
  AcceptorGroup acceptors_;
  inbound::Additions additions_;
  AuthServer config_;
  UDPAssociationsPtr assoc_;
  // True when NewTCP got no additions; accepted then applies the address checks whatever the
  // store.
  bool default_;
  std::shared_ptr<const tls::ServerContext> tls_;  // null: plain
  std::string address_;
};

// The TLS settings of an address: null for a plain listener, or an error naming the setting
// that is wrong (REALITY, and ECH keys, are refused: this engine has neither).
Result<std::shared_ptr<const tls::ServerContext>> ServerTLS(const AuthServer& config) {
  const bool cert = !config.Certificate.empty();
  const bool key = !config.PrivateKey.empty();
  const bool clientAuth = !config.ClientAuthType.empty() || !config.ClientAuthCert.empty();
  // Tested before the certificate rules, so a REALITY setup gets a message about REALITY and not
  // about a missing certificate.
  if (!config.RealityPrivateKey.empty()) {
    if (cert) return Fail("certificate is unavailable in reality");
    if (clientAuth) return Fail("client-auth is unavailable in reality");
    return Fail("reality-config: REALITY listeners are not available in this engine");
  }
  // Half a TLS setting would leave a listener the user meant to protect speaking in clear.
  if (cert != key) return Fail("certificate and private-key must be given together");
  // Both are absent here, as a lone certificate or key was refused above. Settings that depend on
  // a certificate are errors, not silently ignored.
  if (!cert) {
    if (clientAuth) return Fail("client-auth-type and client-auth-cert need a certificate");
    if (!config.EchKey.empty()) return Fail("ech-key needs a certificate");
    return std::shared_ptr<const tls::ServerContext>();
  }
  return tls::ServerContext::New({config.Certificate, config.PrivateKey, config.ClientAuthType,
                                  config.ClientAuthCert, config.EchKey});
}

}  // namespace

Result<ListenerPtr> NewTCP(Kind kind, const Env& env, const ListenConfig& lc,
                           inbound::Additions additions, AuthServer config,
                           UDPAssociationsPtr assoc) {
  // Must be read before the defaults are filled in, after which additions would no longer show
  // that the caller gave none.
  bool isDefault = additions.empty();
  if (isDefault) additions = inbound::DefaultAdditions(DefaultName(kind));
  auto tlsContext = ServerTLS(config);
  if (!tlsContext) return Fail(tlsContext.error());
  // ServerTLS has already read config, so it can be moved now.
  auto l = std::make_shared<tcpListener>(kind, env, std::move(additions), std::move(config),
                                         std::move(assoc), isDefault, std::move(*tlsContext));
  // On failure no accept loop has started, so dropping l destroys the listener and closes whatever
  // it had opened.
  if (auto st = l->Open(lc); !st) return Fail(st.error());
  l->Start();
  return ListenerPtr(l);
}

}  // namespace korvel::listener
