#include "component/resource/http.hpp"

#include <strings.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <deque>
#include <optional>

#include "adapter/outbound/conn.hpp"
#include "adapter/proxy/tls.hpp"
#include "common/addr.hpp"
#include "common/format.hpp"
#include "component/dialer/dialer.hpp"
#include "listener/http/conn_stream.hpp"
#include "listener/inner.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::resource {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace urls = boost::urls;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using listener::http::ConnStream;

namespace {

constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr size_t kMaxIdle = 100;
constexpr int kMaxRedirects = 10;
constexpr int kMaxInterim = 5;
const Error kErrTooManyInterim{"too many 1xx informational responses"};
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::mutex gUAMu;
std::string gUA;
std::atomic<constant::Tunnel*> gTunnel{nullptr};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where a URL points, as a request needs it.
struct target {
  bool TLS = false;
  std::string Host;  // without brackets
  uint16_t Port = 0;
  std::string HostPort;  // for dialling ("[v6]:port")
  std::string HostHeader;
  std::string Path;                        // path and query, at least "/"
  std::optional<std::string> Credentials;  // "user:password" from the URL
};

Result<target> parseTarget(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return Fail(Errorf("parse %q: %s", RedactedURL(url), u.error().message()));
  target t;
  std::string scheme = lower(u->scheme());
  if (scheme == "https") {
    t.TLS = true;
  } else if (scheme != "http") {
    return Fail(Errorf("unsupported protocol scheme %q", scheme));
  }
  if (u->host_type() == urls::host_type::ipv6) {
    t.Host = std::string(u->encoded_host());
    if (t.Host.size() >= 2 && t.Host.front() == '[') t.Host = t.Host.substr(1, t.Host.size() - 2);
  } else {
    t.Host = u->host();
  }
  if (t.Host.empty()) return Fail(Errorf("parse %q: no host in request URL", RedactedURL(url)));
  uint16_t def = t.TLS ? 443 : 80;
  t.Port = u->has_port() ? u->port_number() : def;
  if (u->has_port() && t.Port == 0) return Fail(Errorf("parse %q: invalid port", RedactedURL(url)));
  t.HostPort = JoinHostPort(t.Host, std::to_string(t.Port));
  t.HostHeader = std::string(u->encoded_host());
  if (t.Port != def) t.HostHeader += ":" + std::to_string(t.Port);
  t.Path = std::string(u->encoded_path());
  if (t.Path.empty()) t.Path = "/";
  if (u->has_query()) t.Path += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) t.Credentials = std::string(u->user()) + ":" + std::string(u->password());
  return t;
}

std::string basicAuth(std::string_view cred) {
  std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
  enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
  return "Basic " + enc;
}

// One connection to a server, plain or inside TLS, and the bytes read past its last response.
struct httpConn {
  // Beast reads as much as the buffer's free capacity (at least 512 bytes): a small buffer
  // would read a large body 512 bytes per system call.
  explicit httpConn(constant::ConnPtr c) : conn(c), plain(std::move(c)) { buf.reserve(kChunk); }
  constant::ConnPtr conn;
  ConnStream plain;
  std::unique_ptr<ssl::stream<ConnStream>> tls;
  std::shared_ptr<ssl::context> tlsCtx;  // kept alive with the stream
  beast::flat_buffer buf;
  bool reused = false;

  template <typename Op>
  auto with(Op&& op) {
    return tls ? op(*tls) : op(plain);
  }
};

// Idle connections by destination and route; each leaves after kIdleTimeout.
class idlePool {
 public:
  std::unique_ptr<httpConn> Take(const std::string& key) {
    if (key.empty()) return nullptr;
    std::lock_guard l(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->Key != key) continue;
      auto c = std::move(it->Conn);
      entries_.erase(std::next(it).base());
      c->reused = true;
      return c;
    }
    return nullptr;
  }
  void Put(std::string key, std::unique_ptr<httpConn> c) {
    auto ex = c->conn->GetExecutor();
    uint64_t id;
    std::unique_ptr<httpConn> evicted;
    {
      std::lock_guard l(mu_);
      if (entries_.size() >= kMaxIdle) {
        evicted = std::move(entries_.front().Conn);
        entries_.pop_front();
      }
      id = ++next_;
      entries_.push_back(entry{std::move(key), std::move(c), id});
    }
    if (evicted) evicted->conn->Close();
    auto timer = std::make_shared<net::steady_timer>(ex, kIdleTimeout);
    timer->async_wait([this, id, timer](error_code) { expire(id); });
  }
  void Clear() {
    std::deque<entry> all;
    {
      std::lock_guard l(mu_);
      all.swap(entries_);
    }
    for (auto& e : all) e.Conn->conn->Close();
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return entries_.size();
  }

 private:
  struct entry {
    std::string Key;
    std::unique_ptr<httpConn> Conn;
    uint64_t Id;
  };
  void expire(uint64_t id) {
    std::unique_ptr<httpConn> gone;
    {
      std::lock_guard l(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->Id == id) {
          gone = std::move(it->Conn);
          entries_.erase(it);
          break;
        }
      }
    }
    if (gone) gone->conn->Close();
  }
  std::mutex mu_;
  std::deque<entry> entries_;
  uint64_t next_ = 0;
};

idlePool& pool() {
  static idlePool* p = new idlePool();
  return *p;
}

net::awaitable<Result<constant::ConnPtr>> dial(const constant::Context& ctx,
                                               const std::string& hostport,
                                               const HttpOptions& opts) {
  if (opts.Dialer) co_return co_await opts.Dialer(ctx, hostport);
  constant::Tunnel* t = opts.Tunnel ? opts.Tunnel : gTunnel.load();
  auto ex = co_await net::this_coro::executor;
  auto inner = listener::HandleTcp(t, ex, hostport, opts.Proxy);
  if (inner || !Is(inner.error(), listener::kErrTunnelUninitialized)) co_return inner;
  dialer::Options defaults;  // named: g++ 12 breaks aggregates built inside a co_await
  auto s = co_await dialer::DialContext(ctx, "tcp", hostport, defaults);
  if (!s) co_return Fail(s.error());
  co_return constant::ConnPtr(std::make_shared<outbound::SocketConn>(std::move(*s)));
}

std::string poolKey(const target& t, const HttpOptions& opts) {
  // A caller's dial function cannot be told apart from another one: its connections are
  // not kept.
  if (opts.Dialer) return {};
  constant::Tunnel* tun = opts.Tunnel ? opts.Tunnel : gTunnel.load();
  std::string route = tun ? Sprintf("tunnel:%d:%s", reinterpret_cast<uintptr_t>(tun), opts.Proxy)
                          : std::string("direct");
  return Sprintf("%s|%s|%s|%s", t.TLS ? "https" : "http", t.HostPort, opts.ServerName, route);
}

class response;

// The state of one request while it runs: its connection, the watchdog that ends it at the
// deadline, the registration with the caller's canceller. Lives on the request's strand.
struct exchange {
  explicit exchange(const net::any_io_executor& ex) : strand(ex), dog(ex) {}
  net::any_io_executor strand;
  platform::Watchdog dog;
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<httpConn> c;
  CancellerPtr cancel;
  uint64_t cancelId = 0;
  std::string key;
  Clock::time_point deadline;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::string finalUrl;
  bool head = false;

  void freshParser() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    if (head) parser->skip(true);  // an answer to HEAD has no body, whatever its length says
  }

  void arm(Clock::time_point when) {
    auto conn = c->conn;
    dog.Arm(when, [conn, fired = fired] {
      fired->store(true);
      conn->Close();
    });
  }
  Status watch() {
    if (!cancel) return Ok();
    auto conn = c->conn;
    cancelId = cancel->OnCancel([conn] { conn->Close(); });
    if (cancelId == 0) return Fail(kErrCanceled);
    return Ok();
  }
  // The connection is no longer this request's: the watchdog and canceller let go of it.
  void release() {
    dog.Disarm();
    if (cancel && cancelId) cancel->Forget(cancelId);
    cancelId = 0;
  }
  Error ioError(std::string_view what, const error_code& ec) const {
    if (cancel && cancel->Cancelled()) return kErrCanceled;
    if (fired->load()) return Error(Sprintf("%s: context deadline exceeded", what));
    return Error(Sprintf("%s: %s", what, ec.message()), ec);
  }
};

net::awaitable<Status> connect(exchange& x, const constant::Context& ctx, const target& t,
                               const HttpOptions& opts) {
  auto dialed = co_await dial(ctx, t.HostPort, opts);
  if (!dialed) co_return Fail(dialed.error());
  x.c = std::make_unique<httpConn>(*dialed);
  if (auto st = x.watch(); !st) {
    x.c->conn->Close();
    co_return st;
  }
  if (!t.TLS) co_return Ok();
  auto tlsCtx = adapter::ClientTLSContext();
  if (!tlsCtx) co_return Fail(tlsCtx.error());
  x.c->tlsCtx = *tlsCtx;
  x.c->tls = std::make_unique<ssl::stream<ConnStream>>(ConnStream(x.c->conn), **tlsCtx);
  const std::string& name = opts.ServerName.empty() ? t.Host : opts.ServerName;
  if (auto st = adapter::SetClientIdentity(x.c->tls->native_handle(), name); !st) co_return st;
  x.arm(std::min(x.deadline, Clock::now() + kTLSHandshakeTimeout));
  auto [he] = co_await x.c->tls->async_handshake(ssl::stream_base::client, kTuple);
  x.arm(x.deadline);
  if (he) {
    if (x.fired->load() && !(x.cancel && x.cancel->Cancelled())) {
      co_return Fail("tls handshake timed out");
    }
    co_return Fail(x.ioError("tls handshake", he));
  }
  co_return Ok();
}

template <typename Stream>
net::awaitable<error_code> writeRequest(Stream& s, http::request<http::string_body>& req) {
  auto [ec, n] = co_await http::async_write(s, req, kTuple);
  co_return ec;
}

template <typename Stream>
net::awaitable<error_code> readHead(Stream& s, beast::flat_buffer& buf,
                                    http::response_parser<http::buffer_body>& p) {
  auto [ec, n] = co_await http::async_read_header(s, buf, p, kTuple);
  co_return ec;
}

template <typename Stream>
net::awaitable<std::pair<error_code, size_t>> readSome(Stream& s, beast::flat_buffer& buf,
                                                       http::response_parser<http::buffer_body>& p,
                                                       char* chunk, size_t size) {
  p.get().body().data = chunk;
  p.get().body().size = size;
  auto [ec, n] = co_await http::async_read(s, buf, p, kTuple);
  if (ec == http::error::need_buffer) ec = {};
  co_return std::make_pair(ec, size - p.get().body().size);
}

class response final : public HttpResponse {
 public:
  explicit response(std::unique_ptr<exchange> x) : x_(std::move(x)) {}
  ~response() override {
    // The exchange's watchdog belongs to its strand: end it there.
    if (!x_) return;
    auto strand = x_->strand;
    net::post(strand, [x = std::move(x_)]() mutable {
      x->release();
      if (x->c) x->c->conn->Close();
    });
  }
  int StatusCode() const override { return static_cast<int>(x_->parser->get().result_int()); }
  std::string StatusText() const override {
    std::string reason(x_->parser->get().reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(x_->parser->get().result()));
    return std::to_string(StatusCode()) + " " + reason;
  }
  std::string Header(std::string_view name) const override {
    auto it = x_->parser->get().find(beast::string_view(name.data(), name.size()));
    if (it == x_->parser->get().end()) return {};
    return std::string(it->value());
  }
  Headers AllHeaders() const override {
    Headers out;
    for (const auto& f : x_->parser->get()) {
      out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return out;
  }
  std::string FinalUrl() const override { return x_->finalUrl; }

  net::awaitable<Status> ReadBody(std::function<Status(std::string_view)> sink,
                                  int64_t limit) override {
    co_return co_await net::co_spawn(x_->strand, readBody(x_.get(), std::move(sink), limit),
                                     net::use_awaitable);
  }

 private:
  static net::awaitable<Status> readBody(exchange* x, std::function<Status(std::string_view)> sink,
                                         int64_t limit) {
    if (!x->c) co_return Fail("response body already read");
    auto& p = *x->parser;
    auto tooLong = [limit] { return Fail(Sprintf("body exceeds size-limit (%d bytes)", limit)); };
    if (limit > 0 && p.content_length() && *p.content_length() > static_cast<uint64_t>(limit)) {
      x->release();
      x->c->conn->Close();
      x->c.reset();
      co_return tooLong();
    }
    std::vector<char> chunk(kChunk);
    uint64_t total = 0;
    Status st;
    while (!p.is_done()) {
      auto [ec, got] = co_await x->c->with(
          [&](auto& s) { return readSome(s, x->c->buf, p, chunk.data(), chunk.size()); });
      total += got;
      if (limit > 0 && total > static_cast<uint64_t>(limit)) {
        st = tooLong();
        break;
      }
      if (got > 0) {
        st = sink(std::string_view(chunk.data(), got));
        if (!st) break;
      }
      if (ec) {
        st = Fail(x->ioError("read body", ec));
        break;
      }
    }
    x->release();
    bool reusable = st && !x->key.empty() && p.keep_alive() && x->c->buf.size() == 0 &&
                    !(x->cancel && x->cancel->Cancelled()) && !x->fired->load();
    if (reusable) {
      x->c->reused = false;
      pool().Put(x->key, std::move(x->c));
    } else {
      x->c->conn->Close();
      x->c.reset();
    }
    co_return st;
  }

  std::unique_ptr<exchange> x_;
};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

net::awaitable<Result<HttpResponsePtr>> request(constant::Context ctx, std::string url,
                                                std::string method, Headers headers,
                                                std::string body, HttpOptions opts) {
  auto strand = co_await net::this_coro::executor;
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (method.empty()) method = "GET";
  for (auto& h : headers) h.first = CanonicalHeaderKey(h.first);
  bool userAgent = false;
  for (auto& h : headers) userAgent = userAgent || h.first == "User-Agent";
  if (!userAgent) headers.emplace_back("User-Agent", GlobalUA());
  auto current = parseTarget(url);
  if (!current) co_return Fail(current.error());

  for (int redirects = 0;; ++redirects) {
    const target& t = *current;
    http::request<http::string_body> req(http::string_to_verb(method), t.Path, 11);
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, t.HostHeader);
    bool auth = false;
    for (const auto& [k, v] : headers) {
      req.insert(k, v);
      auth = auth || k == "Authorization";
    }
    if (t.Credentials && !auth) req.set(http::field::authorization, basicAuth(*t.Credentials));
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.body() = body;
      req.prepare_payload();
    }

    auto x = std::make_unique<exchange>(strand);
    x->cancel = opts.Cancel;
    x->deadline = ctx.Deadline;
    x->key = poolKey(t, opts);
    x->finalUrl = url;
    x->head = method == "HEAD";
    x->freshParser();
    if (opts.Cancel && opts.Cancel->Cancelled()) co_return Fail(kErrCanceled);
    if (ctx.Expired()) co_return Fail("context deadline exceeded");

    // A kept connection the server has meanwhile closed fails before any answer: then the
    // request goes once more on a new connection.
    error_code ec;
    for (int attempt = 0; attempt < 2; ++attempt) {
      x->c = pool().Take(x->key);
      if (x->c) {
        if (auto st = x->watch(); !st) co_return Fail(st.error());
        x->arm(x->deadline);
      } else {
        // The dial is bounded by ctx itself; the watchdog takes over once there is a connection.
        auto st = co_await connect(*x, ctx, t, opts);
        if (!st) {
          x->release();
          if (x->c) x->c->conn->Close();
          co_return Fail(st.error());
        }
        x->arm(x->deadline);
      }
      bool reused = x->c->reused;
      ec = co_await x->c->with([&](auto& s) { return writeRequest(s, req); });
      if (!ec)
        ec = co_await x->c->with([&](auto& s) { return readHead(s, x->c->buf, *x->parser); });
      if (!ec || !reused || x->fired->load()) break;
      x->release();
      x->c->conn->Close();
      x->c.reset();
      x->freshParser();
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the answer: a few are read past.
    for (int interim = 0; !ec; ++interim) {
      int status = static_cast<int>(x->parser->get().result_int());
      if (status < 100 || status > 199 || status == 101) break;
      if (interim == kMaxInterim) {
        x->release();
        x->c->conn->Close();
        co_return Fail(kErrTooManyInterim);
      }
      x->freshParser();
      ec = co_await x->c->with([&](auto& s) { return readHead(s, x->c->buf, *x->parser); });
    }
    if (ec) {
      Error err = x->ioError("read response", ec);
      x->release();
      x->c->conn->Close();
      co_return Fail(err);
    }

    int code = static_cast<int>(x->parser->get().result_int());
    auto loc = x->parser->get().find(http::field::location);
    // A 3xx without a place to go is the answer itself (following "" would loop on this URL).
    if (!isRedirect(code) || loc == x->parser->get().end() || loc->value().empty()) {
      co_return HttpResponsePtr(std::make_unique<response>(std::move(x)));
    }

    // A redirect: the next URL, resolved against this one.
    std::string location(loc->value());
    x->release();
    x->c->conn->Close();
    if (redirects + 1 > kMaxRedirects) co_return Fail(kErrTooManyRedirects);
    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(location);
    if (!base || !ref) co_return Fail(Errorf("redirect to unparsable location %q", location));
    urls::url next;
    if (auto r = urls::resolve(*base, *ref, next); !r) {
      co_return Fail(Errorf("redirect to unparsable location %q", location));
    }
    auto nt = parseTarget(next.buffer());
    if (!nt) co_return Fail(Errorf("redirect: %w", nt.error()));
    if (nt->Host != t.Host || nt->Port != t.Port) {
      // Credentials stay with the host they were given for.
      std::erase_if(headers, [](const auto& h) {
        return h.first == "Authorization" || h.first == "Cookie" || h.first == "Cookie2";
      });
    } else if (!nt->Credentials && t.Credentials) {
      nt->Credentials = t.Credentials;
    }
    if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
    }
    url = std::string(next.buffer());
    current = std::move(nt);
  }
}

}  // namespace

std::string RedactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "...";
  if (url.substr(0, scheme) == "file") return std::string(url);  // a local path: no secret
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out(url.substr(0, scheme + 3));
  out += authority;
  if (authority.size() < rest.size()) out += "/...";
  return out;
}

void SetGlobalUA(std::string ua) {
  std::lock_guard l(gUAMu);
  gUA = std::move(ua);
}
std::string GlobalUA() {
  std::lock_guard l(gUAMu);
  return gUA;
}

void SetTunnel(constant::Tunnel* tunnel) { gTunnel.store(tunnel); }

uint64_t Canceller::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!cancelled_) {
      uint64_t id = next_++;
      fns_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Canceller::Forget(uint64_t id) {
  std::lock_guard l(mu_);
  std::erase_if(fns_, [id](const auto& p) { return p.first == id; });
}

void Canceller::Cancel() {
  std::vector<std::pair<uint64_t, std::function<void()>>> fns;
  {
    std::lock_guard l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    fns.swap(fns_);
  }
  for (auto& [id, fn] : fns) fn();
}

bool Canceller::Cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    if (!token || c == '\0') return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void CloseIdleConnections() { pool().Clear(); }
size_t IdleConnections() { return pool().Size(); }

net::awaitable<Result<HttpResponsePtr>> HttpRequest(const constant::Context& ctx, std::string url,
                                                    std::string method, Headers headers,
                                                    std::string body, HttpOptions opts) {
  // The watchdog and the connection's handlers need a serialised executor.
  auto ex = co_await net::this_coro::executor;
  net::any_io_executor strand = platform::IsSerialised(ex) ? ex : net::make_strand(ex);
  co_return co_await net::co_spawn(strand,
                                   request(ctx, std::move(url), std::move(method),
                                           std::move(headers), std::move(body), std::move(opts)),
                                   net::use_awaitable);
}

}  // namespace korvel::resource
