// The HTTP proxy: CONNECT tunnelling, plain request forwarding through the tunnel with a
// per-connection pool of upstream connections, protocol upgrades, and the 400/403/407/502
// answers. Beast stays in this source file.

#include "listener/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <tuple>

#include "adapter/inbound/metadata.hpp"
#include "common/format.hpp"
#include "listener/client_stream.hpp"
#include "listener/http/conn_stream.hpp"
#include "listener/http/fields.hpp"
#include "listener/http/head.hpp"
#include "listener/http/pool_limits.hpp"
#include "listener/socket_util.hpp"
#include "transport/socks/codec.hpp"
#include "log/log.hpp"
#include "platform/net/net.hpp"
#include "transport/tls/client.hpp"

namespace korvel::listener {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// What one read of a request head takes at most (the buffer grows when a head is longer).
constexpr size_t kHeadReadSize = 4096;
// The answer to a CONNECT of the usual version (others are formatted).
constexpr std::string_view kEstablished11 = "HTTP/1.1 200 Connection established\r\n\r\n";

// Body bytes move through one buffer of this size per message (allocated while a body is
// relayed, so an idle kept-alive connection holds none).
constexpr size_t kChunk = 128 * 1024;

// How long an upstream connection that the origin was asked to close waits for that close
// before closing it from this side.
constexpr std::chrono::seconds kOriginCloseWait{2};

std::mutex gLimitsMu;
http::PoolLimits gLimits;

// One connection through the tunnel for forwarded requests (the tunnel dials it and tracks
// it; the forwarder speaks HTTP on it). While it sits in the pool it is "parked": a timer
// closes it after the idle limit, and a wait for readability closes it as soon as the far
// side ends it (or sends anything unasked), so a dead connection is not handed out again.
// Used on the client connection's strand only.
struct upstream : std::enable_shared_from_this<upstream> {
  upstream(constant::ConnPtr c, std::string k)
      : sock(std::move(c)), key(std::move(k)), timer(sock.get_executor()) {}
  // The tunnel lists the connection until it is closed: one dropped on any path (a client
  // gone mid-answer) is closed here.
  ~upstream() {
    if (!dead) sock.Conn()->Close();
  }

  void park(std::chrono::milliseconds timeout) {
    uint64_t g = ++gen;
    parked = true;
    timer.expires_after(timeout);
    timer.async_wait([self = shared_from_this(), g](boost::system::error_code ec) {
      if (!ec) self->expire(g);
    });
    watch(g);
  }
  // Readiness can be reported without data (an event already on its way when the wait was
  // queued): only end of stream, an error or actual bytes retire the connection.
  void watch(uint64_t g) {
    // A connection without a kernel socket of its own is retired by the timer only.
    if (!sock.Native()) return;
    sock.async_wait(
        http::ConnStream::wait_read, [self = shared_from_this(), g](boost::system::error_code ec) {
          if (ec || !self->parked || self->gen != g) return;
          char b;
          ssize_t r = ::recv(self->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            self->watch(g);
          } else {
            self->expire(g);
          }
        });
  }
  void unpark() {
    parked = false;
    ++gen;
    timer.cancel();
    if (auto* n = sock.Native()) {
      boost::system::error_code ec;
      n->cancel(ec);
    }
  }
  void close() {
    parked = false;
    dead = true;
    ++gen;
    timer.cancel();
    sock.Conn()->Close();
  }
  void expire(uint64_t g) {
    if (parked && gen == g) close();
  }

  http::ConnStream sock;
  beast::flat_buffer buf;
  std::string key;  // the destination, as the pool finds it
  net::steady_timer timer;
  uint64_t gen = 0;
  bool parked = false;
  bool dead = false;
};
using upstreamPtr = std::shared_ptr<upstream>;

// The idle upstream connections of one client connection, oldest first. Requests on one
// client connection are served one at a time, so there is at most one idle connection per
// destination.
class upstreamPool {
 public:
  explicit upstreamPool(http::PoolLimits limits) : limits_(limits) {}
  upstreamPool(const upstreamPool&) = delete;
  upstreamPool& operator=(const upstreamPool&) = delete;
  ~upstreamPool() { Clear(); }

  upstreamPtr Take(const std::string& key) {
    prune();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if ((*it)->key != key) continue;
      upstreamPtr up = std::move(*it);
      idle_.erase(it);
      up->unpark();
      return up;
    }
    return nullptr;
  }
  void Put(upstreamPtr up) {
    prune();
    while (!idle_.empty() && idle_.size() >= limits_.MaxIdle) {
      idle_.front()->close();
      idle_.pop_front();
    }
    if (limits_.MaxIdle == 0) {
      up->close();
      return;
    }
    up->park(limits_.IdleTimeout);
    idle_.push_back(std::move(up));
  }
  void Clear() {
    for (auto& up : idle_) up->close();
    idle_.clear();
  }

 private:
  void prune() {
    idle_.remove_if([](const upstreamPtr& up) { return up->dead; });
  }

  http::PoolLimits limits_;
  std::list<upstreamPtr> idle_;
};

template <typename Client>
struct session {
  Client& client;
  constant::Tunnel& tunnel;
  inbound::ConnEnds ends;
  inbound::Additions additions;
  // Idle upstream connections; they carry the identity of `lastUser`.
  upstreamPool pool;
};

// How long the TLS handshake with an https:// origin may take.
constexpr std::chrono::seconds kOriginTLSHandshake{10};

// Where a forwarded request goes: the destination, and for an https:// target the name the
// origin's certificate must be valid for (empty for plain HTTP).
struct origin {
  socks::Addr target;
  std::string tlsName;
  // The pool's key: a TLS connection is never handed out for plain HTTP or the reverse.
  std::string Key() const { return tlsName.empty() ? target.String() : "tls " + target.String(); }
};

// Dials through the tunnel, which matches the request's destination against the rules and
// hands back the tracked connection, and for an https:// target runs TLS over it, verified
// against the engine's trust store; nullptr when refused, unreachable or not verified.
template <typename Client>
net::awaitable<upstreamPtr> dial(session<Client>& s, const origin& o) {
  auto md = inbound::NewHTTP(o.target, s.ends, s.additions);
  constant::ConnPtr conn = co_await s.tunnel.DialTCP(std::move(md));
  if (!conn) co_return nullptr;
  if (!o.tlsName.empty()) {
    transport::tls::ClientOptions opts;
    opts.ServerName = o.tlsName;
    auto cfg = transport::tls::ClientConfig::New(opts);
    if (!cfg) {
      conn->Close();
      log::Warnln("[HTTP] TLS to %s: %s", o.target.String(), cfg.error());
      co_return nullptr;
    }
    auto ctx = constant::Context::WithTimeout(kOriginTLSHandshake);
    auto secured = co_await transport::tls::Handshake(ctx, std::move(conn), std::move(*cfg));
    if (!secured) {
      log::Warnln("[HTTP] TLS to %s: %s", o.target.String(), secured.error());
      co_return nullptr;
    }
    conn = std::move(*secured);
  }
  co_return std::make_shared<upstream>(std::move(conn), o.Key());
}

// An answer after which the client's connection stays open.
template <typename Message>
void markKeepAlive(Message& m) {
  m.set(bh::field::proxy_connection, "keep-alive");
  m.set(bh::field::connection, "keep-alive");
  m.set("Keep-Alive", "timeout=4");
}

// A bodiless answer of our own (400, 403, 407, 502).
bh::response<bh::empty_body> errorResponse(bh::status status, unsigned version) {
  bh::response<bh::empty_body> res{status, version};
  res.content_length(0);
  return res;
}

// The most that one unparsed piece of a body's framing may take: a chunk-size line with its
// extensions, or the trailer fields after the last chunk (the bound of a head). The parser
// holds such a piece whole before it parses it, so without a bound a peer could make it
// buffer without end, and a trailer field longer than the header library stores throws.
constexpr size_t kFramingLimit = 64 * 1024;
// What one read of a body takes at most.
constexpr size_t kBodyReadSize = 64 * 1024;

// Reads the next part of a message body into the parser's body buffer (its data and size).
// Returns once body bytes have arrived (they are passed on as they come, so a stream of small
// chunks is not held back), the message has ended, or on an error; a framing piece over
// kFramingLimit is bh::error::header_limit.
template <bool isRequest, typename In>
net::awaitable<boost::system::error_code> readBodySome(In& in, beast::flat_buffer& inBuf,
                                                       bh::parser<isRequest, bh::buffer_body>& p) {
  const size_t room = p.get().body().size;
  p.eager(true);
  bool eof = false;
  while (true) {
    if (inBuf.size()) {
      const size_t offered = std::min(inBuf.size(), kFramingLimit);
      boost::system::error_code ec;
      const size_t used = p.put(net::buffer(inBuf.data().data(), offered), ec);
      inBuf.consume(used);
      if (ec == bh::error::need_buffer) co_return boost::system::error_code{};
      if (ec && ec != bh::error::need_more) co_return ec;
      if (p.is_done() || p.get().body().size < room) co_return boost::system::error_code{};
      if (ec == bh::error::need_more && offered - used >= kFramingLimit) {
        co_return bh::error::header_limit;
      }
      // More is buffered than was offered: offer it before reading.
      if (inBuf.size() > offered - used) continue;
    }
    if (eof) {
      boost::system::error_code ec;
      p.put_eof(ec);
      co_return ec;
    }
    auto [ec, n] = co_await in.async_read_some(inBuf.prepare(kBodyReadSize), kTuple);
    inBuf.commit(n);
    if (ec == net::error::eof) {
      eof = true;
    } else if (ec) {
      co_return ec;
    }
  }
}

// Moves a chunked or close-delimited message body from a parser to a serializer, as it
// arrives (the body is never held whole). Returns false on any read or write error.
template <bool isRequest, typename In, typename Out>
net::awaitable<bool> relayBody(In& in, beast::flat_buffer& inBuf,
                               bh::parser<isRequest, bh::buffer_body>& p, Out& out,
                               bh::serializer<isRequest, bh::buffer_body>& sr) {
  std::unique_ptr<char[]> buf;
  while (!sr.is_done()) {
    if (!p.is_done()) {
      if (!buf) buf = std::make_unique<char[]>(kChunk);
      p.get().body().data = buf.get();
      p.get().body().size = kChunk;
      auto ec = co_await readBodySome(in, inBuf, p);
      if (ec) co_return false;
      p.get().body().size = kChunk - p.get().body().size;
      // No data must be passed as a null pointer: the serializer would turn an empty buffer
      // into a zero-length chunk, which ends a chunked body early.
      p.get().body().data = p.get().body().size ? buf.get() : nullptr;
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    auto [ec, n] = co_await bh::async_write(out, sr, kTuple);
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return true;
}

// Bodies at least this long move with splice through a pipe (no copy into user space).
constexpr uint64_t kSpliceMin = 256 * 1024;

struct pipeFds {
  int r = -1, w = -1;
  ~pipeFds() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Bytes a splice moved past a stream's own operations, for the streams that count them.
void countRead(tcp::socket&, size_t) {}
void countRead(http::ConnStream& s, size_t n) { s.CountRead(n); }
void countWrite(tcp::socket&, size_t) {}
void countWrite(http::ConnStream& s, size_t n) { s.CountWrite(n); }

// Moves exactly n bytes from one socket to another with splice. nullopt when no pipe could
// be made or a side has no kernel socket (the caller copies instead); otherwise whether all
// n bytes arrived and went out.
template <typename In, typename Out>
net::awaitable<std::optional<bool>> spliceBody(In& in, Out& out, uint64_t n) {
  platform::IgnoreDefaultSigpipe();
  pipeFds p;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return std::nullopt;
  p.r = fds[0];
  p.w = fds[1];
  int cap = ::fcntl(p.w, F_SETPIPE_SZ, 1 << 20);
  if (cap <= 0) cap = ::fcntl(p.w, F_GETPIPE_SZ);
  if (cap <= 0) cap = 64 * 1024;
  boost::system::error_code ec;
  in.native_non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  out.native_non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  size_t inPipe = 0;
  while (n || inPipe) {
    bool readBlocked = false;
    if (n && inPipe < static_cast<size_t>(cap)) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, cap - inPipe));
      ssize_t r = ::splice(in.native_handle(), nullptr, p.w, nullptr, want, kFlags);
      if (r > 0) {
        countRead(in, static_cast<size_t>(r));
        n -= static_cast<uint64_t>(r);
        inPipe += static_cast<size_t>(r);
      } else if (r == 0) {
        co_return false;  // end of stream before the whole body
      } else if (errno == EAGAIN) {
        readBlocked = true;
      } else if (errno != EINTR) {
        co_return false;
      }
    }
    if (inPipe) {
      ssize_t w = ::splice(p.r, nullptr, out.native_handle(), nullptr, inPipe, kFlags);
      if (w > 0) {
        countWrite(out, static_cast<size_t>(w));
        inPipe -= static_cast<size_t>(w);
      } else if (w < 0 && errno == EAGAIN) {
        auto [wec] = co_await out.async_wait(Out::wait_write, kTuple);
        if (wec) co_return false;
      } else if (w == 0 || errno != EINTR) {
        co_return false;
      }
    } else if (readBlocked) {
      auto [rec] = co_await in.async_wait(In::wait_read, kTuple);
      if (rec) co_return false;
    }
  }
  co_return true;
}

// Copies a body of known length as raw bytes: first what the head's read left in inBuf, then
// straight from the socket, without the parser. Bytes beyond the body stay in inBuf.
// Returns false on any read or write error (or an early end of stream).
template <typename In, typename Out>
net::awaitable<bool> copyBody(In& in, beast::flat_buffer& inBuf, Out& out, uint64_t n) {
  if (n && inBuf.size()) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, inBuf.size()));
    auto [ec, w] = co_await net::async_write(out, net::buffer(inBuf.data(), k), kTuple);
    if (ec) co_return false;
    inBuf.consume(k);
    n -= k;
  }
  if (!n) co_return true;
  if (n >= kSpliceMin && in.native_handle() >= 0 && out.native_handle() >= 0) {
    auto moved = co_await spliceBody(in, out, n);
    if (moved) co_return *moved;
  }
  auto buf = std::make_unique<char[]>(kChunk);
  while (n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
    auto [ec, r] = co_await in.async_read_some(net::buffer(buf.get(), want), kTuple);
    if (r) {
      auto [wec, w] = co_await net::async_write(out, net::buffer(buf.get(), r), kTuple);
      if (wec) co_return false;
      n -= r;
    }
    if (ec && n) co_return false;
  }
  co_return true;
}

// Sends a message's head and then its body: raw for a known length, through the parser and
// serializer otherwise.
template <bool isRequest, typename In, typename Out>
net::awaitable<bool> sendMessage(In& in, beast::flat_buffer& inBuf,
                                 bh::parser<isRequest, bh::buffer_body>& p, Out& out,
                                 bool bodyless) {
  auto& m = p.get();
  boost::optional<uint64_t> length = p.content_length();
  bool raw = bodyless || (!m.chunked() && length);
  if (!raw) {
    bh::serializer<isRequest, bh::buffer_body> sr{m};
    co_return co_await relayBody(in, inBuf, p, out, sr);
  }
  m.body().data = nullptr;
  m.body().size = 0;
  m.body().more = false;
  bh::serializer<isRequest, bh::buffer_body> sr{m};
  auto [ec, w] = co_await bh::async_write_header(out, sr, kTuple);
  if (ec) co_return false;
  if (bodyless || !length) co_return true;
  co_return co_await copyBody(in, inBuf, out, *length);
}

// A buffer grown for a body goes back to its usual size before the connection waits idle.
void shrinkIdle(beast::flat_buffer& buf) {
  if (buf.capacity() > 16 * 1024) buf.shrink_to_fit();
}

// Relays both directions until each side has ended (half-close kept).
template <typename Client>
net::awaitable<void> pump(Client& client, beast::flat_buffer& clientBuf, upstream& up) {
  using namespace net::experimental::awaitable_operators;
  auto toUp = [&]() -> net::awaitable<void> {
    if (clientBuf.size()) {
      auto [ec, n] = co_await net::async_write(up.sock, clientBuf.data(), kTuple);
      if (ec) co_return;
      clientBuf.consume(clientBuf.size());
    }
    char buf[16384];
    while (true) {
      auto [ec, n] = co_await client.async_read_some(net::buffer(buf), kTuple);
      if (ec) {
        // A reset (or any failure) of the client reaches the origin as a reset.
        if (ec != net::error::eof) {
          up.sock.Conn()->Abort();
          co_return;
        }
        break;
      }
      auto [wec, w] = co_await net::async_write(up.sock, net::buffer(buf, n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ec;
    up.sock.shutdown(net::socket_base::shutdown_send, ec);
  };
  auto toClient = [&]() -> net::awaitable<void> {
    if (up.buf.size()) {
      auto [ec, n] = co_await net::async_write(client, up.buf.data(), kTuple);
      if (ec) co_return;
      up.buf.consume(up.buf.size());
    }
    char buf[16384];
    while (true) {
      auto [ec, n] = co_await up.sock.async_read_some(net::buffer(buf), kTuple);
      if (ec) {
        if (ec != net::error::eof) {
          AbortClient(client);
          co_return;
        }
        break;
      }
      auto [wec, w] = co_await net::async_write(client, net::buffer(buf, n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ec;
    client.shutdown(net::socket_base::shutdown_send, ec);
  };
  co_await (toUp() && toClient());
}

// Reads and drops the rest of a request body (its buffer lives only while it runs).
template <typename Client>
net::awaitable<bool> discardBody(Client& sock, beast::flat_buffer& buf,
                                 bh::request_parser<bh::buffer_body>& p) {
  char junk[4096];
  while (!p.is_done()) {
    p.get().body().data = junk;
    p.get().body().size = sizeof junk;
    auto ec = co_await readBodySome(sock, buf, p);
    if (ec) co_return false;
  }
  co_return true;
}

struct authOutcome {
  std::optional<bh::status> Refuse;  // 407 or 403
  std::string User;
  bool Verified = false;
};

authOutcome authenticate(const AuthenticatorPtr& auth, std::string_view header,
                         const std::string& remote) {
  std::string_view cred = http::BasicCredential(header);
  if (cred.empty() && auth) return {bh::status::proxy_authentication_required, {}, false};
  if (!auth) {
    auto login = http::DecodeBasic(cred);
    return {std::nullopt, login ? login->User : std::string(), false};
  }
  auto login = http::DecodeBasic(cred);
  if (login && auth->Verify(login->User, login->Pass)) {
    log::Debugln("Auth success from %s -> %s", remote, login->User);
    return {std::nullopt, login->User, true};
  }
  log::Infoln("Auth failed from %s", remote);
  return {bh::status::forbidden, login ? login->User : std::string(), false};
}

// Upgrade requests (WebSocket through a plain proxy): forward the request, answer with the
// upstream's response and, on 101, relay raw bytes both ways.
template <typename Client>
net::awaitable<void> upgrade(session<Client>& s, beast::flat_buffer& clientBuf,
                             bh::request_parser<bh::buffer_body>& p) {
  auto& req = p.get();
  http::RemoveProxyHeaders(req);
  auto uri = http::ParseAbsoluteURI(req.target());
  std::string hostHeader(req[bh::field::host]);
  std::string host = http::StripPort80(hostHeader.empty() && uri ? uri->Authority : hostHeader);
  req.set(bh::field::host, host);
  auto t = http::ParseTarget(host);
  if (!t) co_return;
  auto target = socks::ParseHostPort(t->Host, t->Port);
  if (!target) co_return;
  // A local, not a temporary in the await expression (g++ 12 mishandles those).
  const origin o{*target, {}};
  upstreamPtr up = co_await dial(s, o);
  if (!up) co_return;
  // The origin gets the origin form of the target, as for any forwarded request, and the
  // request's body (if it has one) before anything else: the new protocol starts after it.
  if (uri) req.target(uri->Path);
  bool requestSent = co_await sendMessage(s.client, clientBuf, p, up->sock, p.is_done());
  if (!requestSent) co_return;
  bh::response_parser<bh::buffer_body> rp;
  rp.header_limit(64 * 1024);
  rp.body_limit(boost::none);
  if (req.method() == bh::verb::head) rp.skip(true);
  auto [rec, r] = co_await bh::async_read_header(up->sock, up->buf, rp, kTuple);
  if (rec) co_return;
  auto& res = rp.get();
  http::RemoveProxyHeaders(res);
  if (res.result() == bh::status::switching_protocols) {
    bool sent = co_await sendMessage(up->sock, up->buf, rp, s.client, true);
    if (sent) co_await pump(s.client, clientBuf, *up);
    co_return;
  }
  // Refused (403, 426 and the like): the answer goes to the client whole, body included, and
  // the connection ends after it.
  res.keep_alive(false);
  bool sent = co_await sendMessage(up->sock, up->buf, rp, s.client, rp.is_done());
  if (sent) {
    co_await CloseClient(s.client);
  } else {
    AbortClient(s.client);
  }
}

// While a forwarded request waits for its answer, notices the client going away (end of
// stream or an error on its connection) and closes the upstream connection, which ends the
// wait. Bytes the client sends meanwhile (a pipelined request) end the watch and stay unread.
// Lives on the client connection's strand, inside one wait.
class clientWatch {
 public:
  clientWatch(tcp::socket& client, upstreamPtr up)
      : client_(client), st_(std::make_shared<state>()) {
    st_->up = std::move(up);
    arm(client_, st_);
  }
  clientWatch(const clientWatch&) = delete;
  clientWatch& operator=(const clientWatch&) = delete;
  ~clientWatch() {
    st_->armed = false;
    st_->up.reset();
    boost::system::error_code ec;
    client_.cancel(ec);  // the only operation pending on the client is the watch's wait
  }
  bool Gone() const { return st_->gone; }

 private:
  struct state {
    bool armed = true;
    bool gone = false;
    upstreamPtr up;
  };
  static void arm(tcp::socket& client, std::shared_ptr<state> st) {
    client.async_wait(tcp::socket::wait_read, [&client, st](boost::system::error_code ec) {
      if (ec || !st->armed) return;  // after the wait, the socket may be gone
      char b;
      ssize_t r = ::recv(client.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r > 0) {
        st->armed = false;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm(client, st);
      } else {
        st->armed = false;
        st->gone = true;
        if (st->up) st->up->close();
      }
    });
  }

  tcp::socket& client_;
  std::shared_ptr<state> st_;
};

// Sends a forwarded request's head (and body) upstream and reads the response head into rp.
// On a pooled connection that turns out to be dead before any answer, a bodiless request is
// sent once more on a fresh connection. Returns the connection that answered, or nullptr
// (with clientGone set when the client left while the answer was awaited).
template <typename Client>
net::awaitable<upstreamPtr> exchange(session<Client>& s, const origin& target,
                                     beast::flat_buffer& clientBuf,
                                     bh::request_parser<bh::buffer_body>& p,
                                     std::optional<bh::response_parser<bh::buffer_body>>& rp,
                                     bool& clientGone) {
  const bool bodyless = p.is_done();
  upstreamPtr up = s.pool.Take(target.Key());
  bool retry = up != nullptr && bodyless;
  while (true) {
    if (!up) {
      upstreamPtr fresh = co_await dial(s, target);
      up = std::move(fresh);
    }
    if (!up) co_return nullptr;
    auto fresh = [&] {
      rp.emplace();
      rp->body_limit(boost::none);
      rp->header_limit(64 * 1024);
      if (p.get().method() == bh::verb::head) rp->skip(true);
    };
    fresh();
    bool sent = co_await sendMessage(s.client, clientBuf, p, up->sock, bodyless);
    if (sent) {
      // Bytes already buffered from the client are a pipelined request: nothing to watch.
      std::optional<clientWatch> watch;
      tcp::socket* watched = clientBuf.size() == 0 ? WatchSocket(s.client) : nullptr;
      if (watched) watch.emplace(*watched, up);
      auto [ec, n] = co_await bh::async_read_header(up->sock, up->buf, *rp, kTuple);
      // Interim answers (100 Continue, 103 Early Hints) are not passed on: the final one is.
      while (!ec && rp->get().result_int() / 100 == 1 &&
             rp->get().result() != bh::status::switching_protocols) {
        fresh();
        std::tie(ec, n) = co_await bh::async_read_header(up->sock, up->buf, *rp, kTuple);
      }
      clientGone = watch && watch->Gone();
      watch.reset();
      if (!ec) co_return up;
      if (n > 0 || up->buf.size() > 0 || clientGone) retry = false;  // an answer had begun
    }
    up->close();
    up = nullptr;
    if (!retry) co_return nullptr;
    retry = false;
  }
}

http::PoolLimits currentLimits() {
  std::lock_guard l(gLimitsMu);
  return gLimits;
}

}  // namespace

namespace http {
void SetPoolLimits(PoolLimits limits) {
  std::lock_guard l(gLimitsMu);
  gLimits = limits;
}
PoolLimits CurrentPoolLimits() { return currentLimits(); }
}  // namespace http

namespace {

template <typename Client>
net::awaitable<void> handleHTTP(Client sock, std::string prefetched, constant::Tunnel& tunnel,
                                AuthStorePtr store, inbound::Additions additions,
                                inbound::ConnEnds known) {
  beast::flat_buffer buf;
  if (!prefetched.empty()) {
    auto mb = buf.prepare(prefetched.size());
    std::memcpy(mb.data(), prefetched.data(), prefetched.size());
    buf.commit(prefetched.size());
  }
  inbound::ConnEnds ends = EndsOf(sock, known);
  std::string remote = ends.Remote ? EndpointText(*ends.Remote) : std::string();

  additions.push_back(inbound::Placeholder());
  const size_t userSlot = additions.size() - 1;
  session<Client> s{sock, tunnel, ends, additions, upstreamPool(currentLimits())};
  bool trusted = store->Authenticator() == nullptr;
  std::string verifiedUser, lastUser;
  HandshakeDeadline deadline(sock.get_executor(), LowestFd(sock));

  while (true) {
    bh::request_parser<bh::buffer_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(boost::none);
    deadline.Arm();
    if (buf.size() == 0) {
      // Most heads have arrived by now: take them without a turn through the reactor.
      auto room = buf.prepare(kHeadReadSize);
      ssize_t got = TryRecv(sock, room.data(), room.size());
      if (got > 0) buf.commit(static_cast<size_t>(got));
      if (got == 0 || (got < 0 && !WouldBlock(errno))) break;
    }
    auto [rec, rn] = co_await bh::async_read_header(sock, buf, p, kTuple);
    deadline.Disarm();
    if (rec) break;
    auto& req = p.get();
    const unsigned version = req.version();
    bool keepAlive = http::WantsKeepAlive(req[bh::field::proxy_connection]);

    // Only names that passed verification are recorded: once the connection is trusted, a
    // request without credentials (no header, another scheme, a value too short to hold any)
    // keeps the verified name, and one with wrong credentials is refused rather than served
    // under the name it claims.
    auto auth = store->Authenticator();
    const std::string_view authorization = req[bh::field::proxy_authorization];
    auto outcome = authenticate(auth, authorization, remote);
    std::optional<bh::status> refuse;
    std::string user;
    if (!auth) {
      trusted = true;
      user = outcome.User;
    } else if (outcome.Verified) {
      trusted = true;
      verifiedUser = user = outcome.User;
    } else if (trusted && http::BasicCredential(authorization).empty()) {
      user = verifiedUser;
    } else {
      refuse = outcome.Refuse ? outcome.Refuse : bh::status::forbidden;
    }
    s.additions[userSlot] = inbound::WithInUser(user);

    std::optional<bh::response<bh::empty_body>> answer;
    if (refuse) {
      answer = errorResponse(*refuse, version);
      if (*refuse == bh::status::proxy_authentication_required) {
        answer->set(bh::field::proxy_authenticate, "Basic");
      }
      // A refused request's body is not for anyone: end the connection after answering.
      if (!p.is_done() || *refuse == bh::status::forbidden) keepAlive = false;
    } else if (req.method() == bh::verb::connect) {
      auto t = http::ParseTarget(req.target());
      if (!t) {
        answer = errorResponse(bh::status::bad_request, version);
        keepAlive = false;
      } else {
        std::string line = version == 11 ? std::string(kEstablished11)
                                         : Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", version / 10,
                                                   version % 10, 200, "Connection established");
        bool written = co_await WriteAll(sock, line.data(), line.size());
        if (!written) break;
        auto md = inbound::NewHTTPS(t->Host, t->Port, ends, s.additions);
        std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
        HandOff(tunnel, std::move(sock), std::move(md), std::move(rest));
        co_return;
      }
    }

    if (!answer) {
      if (http::IsUpgrade(req)) {
        co_await upgrade(s, buf, p);
        co_return;
      }
      if (user != lastUser) {
        s.pool.Clear();  // pooled upstreams carry the previous user's identity
        lastUser = user;
      }
      auto uri = http::ParseAbsoluteURI(req.target());
      std::optional<origin> target;
      // The origin is the one the request's Host names (the target's authority when there is
      // none), as for upgrades: the destination the rules judge and the dial reaches is the
      // one the forwarded Host announces. An https:// target is reached over TLS.
      std::string authority;
      const bool tls = uri && uri->Scheme == "https";
      if (uri && (uri->Scheme == "http" || tls)) {
        std::string_view hostHeader = req[bh::field::host];
        std::string_view named = hostHeader.empty() ? std::string_view(uri->Authority) : hostHeader;
        authority = tls ? std::string(named) : http::StripPort80(named);
        auto t = http::ParseTarget(authority, tls ? 443 : 80);
        if (t) {
          if (auto a = socks::ParseHostPort(t->Host, t->Port)) {
            target = origin{*a, tls ? t->Host : std::string()};
          }
        }
      }
      // Transfer codings that do not end in chunked leave a request body without an end.
      const bool unframedBody = req.count(bh::field::transfer_encoding) != 0 && !p.chunked();
      const bool otherScheme = uri && !target && uri->Scheme != "http" && !tls;
      if (unframedBody || (!target && !otherScheme)) {
        answer = errorResponse(bh::status::bad_request, version);
        keepAlive = false;
      } else if (otherScheme) {
        // A scheme this proxy does not speak: the request cannot be sent, as when the origin
        // cannot be reached.
        answer = errorResponse(bh::status::bad_gateway, version);
      } else {
        // The framing the body is relayed by, as the parser read it: the forwarded head says
        // the same, whatever the client's Connection header named.
        const bool chunkedIn = p.chunked();
        const auto lengthIn = p.content_length();
        // Codings other than chunked stay on the body, which is chunked again on the way.
        const std::string codingsIn = http::TransferCodings(req);
        http::RemoveHopByHopHeaders(req);
        if (chunkedIn) {
          req.set(bh::field::transfer_encoding, http::TransferEncodingValue(codingsIn, true));
        } else if (lengthIn) {
          req.content_length(*lengthIn);
        }
        req.target(uri->Path);
        req.set(bh::field::host, authority);
        // A client that ends its connection after this answer leaves nothing to reuse the
        // upstream connection for: the origin is asked to close it, and closes first, so the
        // wait after a close (TIME_WAIT) stays with the origin instead of using up this side's
        // ports for new connections.
        const bool originCloses = !keepAlive;
        if (originCloses) req.set(bh::field::connection, "close");
        const bool requestBodyless = p.is_done();
        // A client that waits for "100 Continue" before sending its body gets it from us at
        // once: the body is sent upstream with the head, so the origin is not asked to wait.
        if (http::HasToken(req[bh::field::expect], "100-continue")) {
          req.erase(bh::field::expect);
          if (!requestBodyless && version >= 11) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            bool written = co_await WriteAll(sock, kContinue.data(), kContinue.size());
            if (!written) break;
          }
        }
        std::optional<bh::response_parser<bh::buffer_body>> rp;
        bool clientGone = false;
        upstreamPtr up = co_await exchange(s, *target, buf, p, rp, clientGone);
        if (clientGone) break;
        if (!up) {
          answer = errorResponse(bh::status::bad_gateway, version);
          // A request body may be partly consumed: the client stream is out of step.
          if (!requestBodyless) keepAlive = false;
        } else {
          auto& res = rp->get();
          bool upstreamReusable = res.keep_alive();
          bool chunkedOut = rp->chunked();
          auto length = rp->content_length();
          const bool codedOut = res.count(bh::field::transfer_encoding) != 0;
          const std::string codings = http::TransferCodings(res);
          http::RemoveHopByHopHeaders(res);
          bool close = !keepAlive || !res.keep_alive();
          if (keepAlive && length && *length > 0) close = false;
          bool bodyless = rp->is_done() || req.method() == bh::verb::head;
          // What cannot be passed on as it came: a length beside transfer codings (which of
          // them ends the body is in doubt), or codings for a client older than HTTP/1.1
          // (which knows none).
          const bool unframed =
              !bodyless && ((codedOut && length) || (!codings.empty() && version < 11));
          if (unframed) {
            up->close();
            answer = errorResponse(bh::status::bad_gateway, version);
          } else {
            if (!bodyless && chunkedOut && version < 11) {
              // A client older than HTTP/1.1 knows no chunks: it gets the body's bytes, ended
              // by the end of the connection. The upstream's own framing is still read to its
              // end, so the upstream connection stays usable.
              chunkedOut = false;
              close = true;
            }
            if (!bodyless && !length && !chunkedOut) {
              // Length known only at the upstream's end of stream.
              upstreamReusable = false;
              chunkedOut = !close && version >= 11;
              if (!chunkedOut) close = true;
            }
            if (bodyless) {
              // The codings a bodiless answer (to HEAD, 304) announces stay as they were.
              if (codedOut) {
                res.set(bh::field::transfer_encoding,
                        http::TransferEncodingValue(codings, rp->chunked()));
              }
            } else if (chunkedOut) {
              res.set(bh::field::transfer_encoding, http::TransferEncodingValue(codings, true));
            } else if (length) {
              res.content_length(*length);
            } else if (!codings.empty()) {
              res.set(bh::field::transfer_encoding, codings);  // up to the end of the stream
            }
            if (close) {
              res.set(bh::field::connection, "close");
            } else {
              markKeepAlive(res);
            }
            bool ok = co_await sendMessage(up->sock, up->buf, *rp, sock, bodyless);
            if (!ok) {
              // The answer did not arrive whole (the origin's connection failed or was reset,
              // or the client's did): the client must not take what it got for all of it.
              up->close();
              AbortClient(sock);
              co_return;
            }
            shrinkIdle(up->buf);
            shrinkIdle(buf);
            // A bodiless request is complete once sent; one with a body once it was copied.
            if (upstreamReusable && up->buf.size() == 0) {
              s.pool.Put(std::move(up));
            } else if (originCloses && up->sock.Native()) {
              up->park(kOriginCloseWait);  // closed when the origin's end arrives
            } else {
              up->close();
            }
            if (close) break;
            continue;
          }
        }
      }
    }

    // Our own answer: the keep-alive rules of forwarded responses apply to it too.
    if (!keepAlive) {
      answer->keep_alive(false);
    } else {
      markKeepAlive(*answer);
    }
    auto [wec, wn] = co_await bh::async_write(sock, *answer, kTuple);
    if (wec || !keepAlive) break;
    // Discard a body the client sent with a request we answered ourselves.
    bool drained = co_await discardBody(sock, buf, p);
    if (!drained) co_return;
  }
  co_await CloseClient(sock);
}

}  // namespace

net::awaitable<void> HandleHTTP(tcp::socket sock, std::string prefetched, constant::Tunnel& tunnel,
                                AuthStorePtr store, inbound::Additions additions,
                                inbound::ConnEnds known) {
  return handleHTTP(std::move(sock), std::move(prefetched), tunnel, std::move(store),
                    std::move(additions), std::move(known));
}

net::awaitable<void> HandleHTTP(tls::Stream sock, std::string prefetched, constant::Tunnel& tunnel,
                                AuthStorePtr store, inbound::Additions additions,
                                inbound::ConnEnds known) {
  return handleHTTP(std::move(sock), std::move(prefetched), tunnel, std::move(store),
                    std::move(additions), std::move(known));
}

}  // namespace korvel::listener
