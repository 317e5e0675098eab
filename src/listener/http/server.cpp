// The HTTP proxy: CONNECT tunnelling, plain request forwarding through the tunnel with a
// per-connection pool of upstream connections, protocol upgrades, and the 400/403/407/502
// answers. Beast stays in this source file.

#include "listener/server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>

#include "adapter/inbound/metadata.hpp"
#include "common/format.hpp"
#include "listener/http/fields.hpp"
#include "listener/http/head.hpp"
#include "listener/pipe.hpp"
#include "listener/socket_util.hpp"
#include "listener/socks/codec.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using net::ip::tcp;
using local = net::local::stream_protocol;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct upstream {
  explicit upstream(local::socket s) : sock(std::move(s)) {}
  local::socket sock;
  beast::flat_buffer buf;
};

struct session {
  tcp::socket& client;
  constant::Tunnel& tunnel;
  inbound::ConnEnds ends;
  inbound::Additions additions;
  // Idle upstream connections by destination; they carry the identity of `lastUser`.
  std::multimap<std::string, std::unique_ptr<upstream>> idle;
};

// Dials through the tunnel: one socket pair, the far end handed to the tunnel in a task of
// its own with the connection's metadata.
std::optional<std::unique_ptr<upstream>> dial(session& s, const socks::Addr& target) {
  auto pair = NewSocketPair(s.client.get_executor());
  if (!pair) return std::nullopt;
  local::socket mine = std::move(pair->first);
  auto conn = std::make_shared<PairConn>(std::move(pair->second));
  auto md = inbound::NewHTTP(target, s.ends, s.additions);
  net::co_spawn(conn->GetExecutor(), s.tunnel.HandleTCPConn(conn, md), net::detached);
  return std::make_unique<upstream>(std::move(mine));
}

template <typename Stream>
net::awaitable<bool> writeText(Stream& s, const std::string& text) {
  auto [ec, n] = co_await net::async_write(s, net::buffer(text), kTuple);
  co_return !ec;
}

// A bodiless answer of our own (400, 403, 407, 502).
bh::response<bh::empty_body> errorResponse(bh::status status, unsigned version) {
  bh::response<bh::empty_body> res{status, version};
  res.content_length(0);
  return res;
}

// Moves a message body from a parser to a serializer, chunk by chunk (the body is never held
// whole). Returns false on any read or write error.
template <bool isRequest, typename In, typename Out>
net::awaitable<bool> relayBody(In& in, beast::flat_buffer& inBuf,
                               bh::parser<isRequest, bh::buffer_body>& p, Out& out,
                               bh::serializer<isRequest, bh::buffer_body>& sr) {
  // Allocated per message, so an idle kept-alive connection holds no body buffer.
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf;
  while (!sr.is_done()) {
    if (!p.is_done()) {
      if (!buf) buf = std::make_unique<char[]>(kChunk);
      p.get().body().data = buf.get();
      p.get().body().size = kChunk;
      auto [ec, n] = co_await bh::async_read(in, inBuf, p, kTuple);
      if (ec == bh::error::need_buffer) ec = {};
      if (ec) co_return false;
      p.get().body().size = kChunk - p.get().body().size;
      p.get().body().data = buf.get();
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

// Relays both directions until each side has ended (half-close kept).
net::awaitable<void> pump(tcp::socket& client, beast::flat_buffer& clientBuf, upstream& up) {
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
      if (ec) break;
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
      if (ec) break;
      auto [wec, w] = co_await net::async_write(client, net::buffer(buf, n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ec;
    client.shutdown(net::socket_base::shutdown_send, ec);
  };
  co_await (toUp() && toClient());
}

// Reads and drops the rest of a request body (its buffer lives only while it runs).
net::awaitable<bool> discardBody(tcp::socket& sock, beast::flat_buffer& buf,
                                 bh::request_parser<bh::buffer_body>& p) {
  char junk[4096];
  while (!p.is_done()) {
    p.get().body().data = junk;
    p.get().body().size = sizeof junk;
    auto [ec, n] = co_await bh::async_read(sock, buf, p, kTuple);
    if (ec && ec != bh::error::need_buffer) co_return false;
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

// Upgrade requests (WebSocket through a plain proxy): forward the head, answer with the
// upstream's response and, on 101, relay raw bytes both ways.
net::awaitable<void> upgrade(session& s, beast::flat_buffer& clientBuf,
                             bh::request_parser<bh::buffer_body>& p) {
  auto& req = p.get();
  http::RemoveProxyHeaders(req);
  std::string host = http::StripPort80(req[bh::field::host]);
  req.set(bh::field::host, host);
  auto t = http::ParseTarget(host);
  if (!t) co_return;
  auto target = socks::ParseHostPort(t->Host, t->Port);
  if (!target) co_return;
  auto up = dial(s, *target);
  if (!up) co_return;
  bh::request<bh::empty_body> head{req.method(), req.target(), req.version()};
  for (const auto& f : req) head.insert(f.name_string(), f.value());
  auto [wec, w] = co_await bh::async_write(up->get()->sock, head, kTuple);
  if (wec) co_return;
  bh::response_parser<bh::empty_body> rp;
  rp.skip(true);
  auto [rec, r] = co_await bh::async_read_header((*up)->sock, (*up)->buf, rp, kTuple);
  if (rec) co_return;
  auto res = rp.release();
  http::RemoveProxyHeaders(res);
  bh::response_serializer<bh::empty_body> sr{res};
  auto [cec, c] = co_await bh::async_write_header(s.client, sr, kTuple);
  if (cec) co_return;
  if (res.result() == bh::status::switching_protocols) {
    co_await pump(s.client, clientBuf, **up);
  }
}

}  // namespace

net::awaitable<void> HandleHTTP(tcp::socket sock, std::string prefetched, constant::Tunnel& tunnel,
                                AuthStorePtr store, inbound::Additions additions) {
  beast::flat_buffer buf;
  if (!prefetched.empty()) {
    auto mb = buf.prepare(prefetched.size());
    std::memcpy(mb.data(), prefetched.data(), prefetched.size());
    buf.commit(prefetched.size());
  }
  inbound::ConnEnds ends;
  boost::system::error_code eec;
  if (auto r = sock.remote_endpoint(eec); !eec) ends.Remote = r;
  if (auto l = sock.local_endpoint(eec); !eec) ends.Local = l;
  std::string remote = ends.Remote ? EndpointText(*ends.Remote) : std::string();

  additions.push_back(inbound::Placeholder());
  const size_t userSlot = additions.size() - 1;
  session s{sock, tunnel, ends, additions, {}};
  bool trusted = store->Authenticator() == nullptr;
  std::string verifiedUser, lastUser;

  while (true) {
    bh::request_parser<bh::buffer_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(boost::none);
    auto [rec, rn] = co_await bh::async_read_header(sock, buf, p, kTuple);
    if (rec) break;
    auto& req = p.get();
    const unsigned version = req.version();
    bool keepAlive = http::WantsKeepAlive(req[bh::field::proxy_connection]);

    // Only names that passed verification are recorded: once the connection is trusted, a
    // request without credentials keeps the verified name, and one with wrong credentials is
    // refused rather than served under the name it claims.
    auto auth = store->Authenticator();
    auto outcome = authenticate(auth, req[bh::field::proxy_authorization], remote);
    std::optional<bh::status> refuse;
    std::string user;
    if (!auth) {
      trusted = true;
      user = outcome.User;
    } else if (outcome.Verified) {
      trusted = true;
      verifiedUser = user = outcome.User;
    } else if (trusted && req[bh::field::proxy_authorization].empty()) {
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
        std::string line = Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", version / 10, version % 10, 200,
                                   "Connection established");
        bool written = co_await writeText(sock, line);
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
        s.idle.clear();  // pooled upstreams carry the previous user's identity
        lastUser = user;
      }
      auto uri = http::ParseAbsoluteURI(req.target());
      if (!uri || uri->Scheme != "http") {
        answer = errorResponse(bh::status::bad_request, version);
        keepAlive = false;
      } else {
        std::string hostHeader(req[bh::field::host]);
        std::string authority = http::StripPort80(hostHeader.empty() ? uri->Authority : hostHeader);
        bool chunkedIn = req.chunked();
        http::RemoveHopByHopHeaders(req);
        if (chunkedIn) req.chunked(true);
        req.target(uri->Path);
        req.set(bh::field::host, authority);
        auto t = http::ParseTarget(http::StripPort80(uri->Authority));
        std::optional<socks::Addr> target;
        if (t) target = socks::ParseHostPort(t->Host, t->Port);
        std::unique_ptr<upstream> up;
        std::string key = target ? target->String() : std::string();
        if (auto it = s.idle.find(key); target && it != s.idle.end()) {
          up = std::move(it->second);
          s.idle.erase(it);
        } else if (target) {
          if (auto d = dial(s, *target)) up = std::move(*d);
        }
        bool sent = false;
        if (up) {
          bh::request_serializer<bh::buffer_body> sr{req};
          sent = co_await relayBody(sock, buf, p, up->sock, sr);
          if (!sent && !p.is_done()) break;  // the client went away mid-body
        }
        if (!sent) {
          answer = errorResponse(bh::status::bad_gateway, version);
        } else {
          bh::response_parser<bh::buffer_body> rp;
          rp.body_limit(boost::none);
          if (req.method() == bh::verb::head) rp.skip(true);
          auto [hec, hn] = co_await bh::async_read_header(up->sock, up->buf, rp, kTuple);
          if (hec) {
            answer = errorResponse(bh::status::bad_gateway, version);
          } else {
            auto& res = rp.get();
            bool upstreamReusable = res.keep_alive();
            bool chunkedOut = res.chunked();
            auto length = rp.content_length();
            http::RemoveHopByHopHeaders(res);
            bool close = !keepAlive || !res.keep_alive();
            if (keepAlive && length && *length > 0) close = false;
            bool bodyless = rp.is_done() || req.method() == bh::verb::head;
            if (!bodyless && !length && !chunkedOut) {
              // Length known only at the upstream's end of stream.
              upstreamReusable = false;
              chunkedOut = !close && version >= 11;
              if (!chunkedOut) close = true;
            }
            if (chunkedOut && !bodyless) res.chunked(true);
            if (close) {
              res.set(bh::field::connection, "close");
            } else {
              res.set(bh::field::proxy_connection, "keep-alive");
              res.set(bh::field::connection, "keep-alive");
              res.set("Keep-Alive", "timeout=4");
            }
            bh::response_serializer<bh::buffer_body> rsr{res};
            bool ok = co_await relayBody(up->sock, up->buf, rp, sock, rsr);
            if (!ok) break;
            if (upstreamReusable && rp.is_done()) s.idle.emplace(key, std::move(up));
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
      answer->set(bh::field::proxy_connection, "keep-alive");
      answer->set(bh::field::connection, "keep-alive");
      answer->set("Keep-Alive", "timeout=4");
    }
    auto [wec, wn] = co_await bh::async_write(sock, *answer, kTuple);
    if (wec || !keepAlive) break;
    // Discard a body the client sent with a request we answered ourselves.
    bool drained = co_await discardBody(sock, buf, p);
    if (!drained) co_return;
  }
  boost::system::error_code ec;
  sock.shutdown(net::socket_base::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace korvel::listener
