// DNS over HTTPS: GET requests with the query (id 0) base64url-encoded in "?dns=", over one
// HTTP/2 connection per upstream that carries every query at once as its own stream. An
// "https" URL speaks HTTP/2 inside TLS (ALPN), an "http" URL speaks HTTP/2 directly (prior
// knowledge). The connection is made on first use, given up after 300 s without requests,
// and made again after it failed; a query that failed on a connection already in use is
// tried once more on a new one, so a server closing idle connections fails no query.
// HTTP/3 is not built: "h3=true" alone leaves no version to speak.

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "dns/client.hpp"
#include "dns/stream.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "tunnel/dns_dialer.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::dns {

namespace {

// A cancelled timer resumes its waiter with an error value instead of throwing; cancelling is how
// a stream's Wake signals.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kExchangeLimit = std::chrono::seconds(5);
constexpr auto kIdleLimit = std::chrono::seconds(300);
// The largest DNS message there can be, as its length has to fit in 16 bits over TCP.
constexpr size_t kMaxBody = 65535;

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes plus a terminating NUL,
// hence the extra byte. A 29-byte query needs a 41-byte buffer and yields 40 characters, of which
// one '=' is dropped, leaving 39. '+' and '/' are replaced because they have meanings of their own
// in a URL.
std::string base64url(const std::vector<uint8_t>& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

struct response {
  int Status = 0;
  std::vector<uint8_t> Body;
};

// One HTTP/2 connection. Everything runs on the connection's executor.
class h2Session final : public std::enable_shared_from_this<h2Session> {
 public:
  // idle_ takes its executor from conn_, which works because conn_ is declared before it.
  explicit h2Session(constant::ConnPtr conn)
      : conn_(std::move(conn)), idle_(conn_->GetExecutor()) {}
  ~h2Session() {
    if (s_) nghttp2_session_del(s_);
  }

  net::any_io_executor Executor() { return conn_->GetExecutor(); }
  // Atomic because httpsClient asks from other executors; the rest of the session's state is
  // touched on its own executor only.
  bool Dead() const { return dead_.load(); }

  // Sets up the session and starts its reader; on the session's executor.
  Status Start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &h2Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &h2Session::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &h2Session::onClose);
    int rv = nghttp2_session_client_new(&s_, cb, this);
    // nghttp2 copies the callback table into the session, so it can be freed at once, also after a
    // failure.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Fail(Errorf("http2: %s", nghttp2_strerror(rv)));
    // Submitting SETTINGS only queues the frame; pump() below sends it. Server push is turned off
    // because the client has no use for streams it did not ask for.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 2);
    // The reader owns a reference to the session, so the session lives until the connection ends
    // or kill() closes it, even when no client points to it any more.
    net::co_spawn(Executor(), reader(shared_from_this()), log::Detached("[DNS] reader"));
    pump();
    armIdle();
    return Ok();
  }

  // One GET; on the session's executor.
  net::awaitable<Result<response>> Get(std::string authority, std::string path,
                                       std::string scheme, std::string auth, Ctx ctx) {
    if (dead_) co_return Fail(deadErr_);
    auto st = std::make_shared<stream>(Executor());
    std::vector<nghttp2_nv> nva;
    // Stores pointers, not copies, so the strings must live until nghttp2_submit_request has
    // copied them. The parameters are taken by value and sit in the coroutine frame; the names are
    // static.
    auto nv = [&](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kMethod = ":method", kGet = "GET", kScheme = ":scheme",
                             kAuthority = ":authority", kPath = ":path", kAccept = "accept",
                             kMime = "application/dns-message", kAuth = "authorization";
    // HTTP/2 requires the pseudo-headers, those starting with ':', to come before the ordinary
    // ones.
    nv(kMethod, kGet);
    nv(kScheme, scheme);
    nv(kAuthority, authority);
    nv(kPath, path);
    nv(kAccept, kMime);
    if (!auth.empty()) nv(kAuth, auth);
    // The null data provider makes this a request without a body, so the stream is ended on our
    // side together with the headers.
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), nullptr, st.get());
    if (id < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(id)));
    // Registered before pump() sends anything, so the callbacks find the stream when the answer
    // comes.
    streams_[id] = st;
    ++active_;
    idle_.cancel();
    pump();
    // Left when onClose or kill() marks the stream done, when the deadline passes or when the
    // batch aborts. A wake-up for another reason just waits again.
    while (!st->Done && !dead_ && !ctx.Done()) {
      st->Wake.expires_at(ctx.Deadline);
      uint64_t hook = ctx.Stop ? ctx.Stop->Add([self = shared_from_this(), st] {
        // Hooks run on the thread that fires, while the timer belongs to this executor, so the
        // cancel is posted. If Stop has already fired, Add runs the hook at once, and the post
        // lets async_wait start before the cancel arrives.
        net::post(self->Executor(), [st] { st->Wake.cancel(); });
      })
                               : 0;
      co_await st->Wake.async_wait(kTuple);
      if (ctx.Stop) ctx.Stop->Remove(hook);
    }
    --active_;
    if (active_ == 0) armIdle();
    if (!st->Done) {
      // Taken out before the reset is queued, so the close callback no longer finds the stream and
      // leaves it alone.
      streams_.erase(id);
      if (!dead_) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        pump();
        // A server that stops answering has most likely lost the connection.
        if (!(ctx.Stop && ctx.Stop->Fired())) kill(Error("http2: no answer in time"));
        co_return Fail(ctx.Err());
      }
      co_return Fail(deadErr_);
    }
    // Checked before the response is built, so a body cut off by the size limit or a reset is not
    // returned.
    if (st->Failed) co_return Fail(*st->Failed);
    co_return response{st->Status, std::move(st->Body)};
  }

  void Close() { kill(Error("http2: connection closed")); }

 private:
  // Shared by streams_ and the waiting Get(), so either can let go first. Done is set once,
  // together with a cancel of Wake; Failed holds the first reason for a failure.
  struct stream {
    explicit stream(const net::any_io_executor& ex) : Wake(ex) {}
    net::steady_timer Wake;
    int Status = 0;
    std::vector<uint8_t> Body;
    bool Done = false;
    std::optional<Error> Failed;
  };

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* user) {
    auto* self = static_cast<h2Session*>(user);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self->streams_.find(f->hd.stream_id);
    // Get() may have given up already. Returning 0 matters: any other value would make nghttp2
    // fail the whole connection.
    if (it == self->streams_.end()) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
      // A value that is not a number becomes 0, which ExchangeContext rejects like any status
      // other than 200.
      it->second->Status = std::atoi(std::string(reinterpret_cast<const char*>(value), vlen).c_str());
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<h2Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& body = it->second->Body;
    // Checked before the chunk is stored: 65000 bytes held plus 600 arriving exceeds the limit and
    // resets the stream. Failed is set here so that onClose keeps this reason instead of reporting
    // the reset.
    if (body.size() + len > kMaxBody) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      it->second->Failed = Error("http2: answer too large");
      return 0;
    }
    body.insert(body.end(), data, data + len);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<h2Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // The copy keeps the stream alive after it is erased from the map.
    auto st = it->second;
    self->streams_.erase(it);
    if (code != NGHTTP2_NO_ERROR && !st->Failed) {
      st->Failed = Errorf("http2: stream reset: %s", nghttp2_http2_strerror(code));
    }
    st->Done = true;
    st->Wake.cancel();
    return 0;
  }

  // The first reason wins and later calls do nothing, so the reader, the writer and the idle timer
  // can each report an end without coordinating. The waiting Get() calls do not resume inside
  // cancel(); they run later and find Done and Failed set.
  void kill(Error why) {
    if (dead_.exchange(true)) return;
    deadErr_ = std::move(why);
    conn_->Close();
    idle_.cancel();
    for (auto& [id, st] : streams_) {
      if (!st->Done && !st->Failed) st->Failed = deadErr_;
      st->Done = true;
      st->Wake.cancel();
    }
    streams_.clear();
  }

  void armIdle() {
    if (dead_) return;
    idle_.expires_after(kIdleLimit);
    // The weak pointer keeps a pending wait from holding the session alive for 300 s.
    idle_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto self = w.lock();
      // cancel() cannot recall a handler that is already queued with success, so active_ is
      // checked again in case a query started in the meantime.
      if (!ec && self && self->active_ == 0) self->kill(Error("http2: idle connection closed"));
    });
  }

  // Sends what nghttp2 has queued, one writer at a time.
  void pump() {
    if (writing_ || dead_) {
      // Tells the running writer to make another pass over frames queued while it was suspended in
      // Write.
      again_ = true;
      return;
    }
    writing_ = true;
    net::co_spawn(Executor(), writer(shared_from_this()), log::Detached("[DNS] writer"));
  }

  static net::awaitable<void> writer(std::shared_ptr<h2Session> self) {
    for (;;) {
      self->again_ = false;
      std::vector<uint8_t> out;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->s_, &data);
        if (n < 0) {
          self->writing_ = false;
          self->kill(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
          co_return;
        }
        if (n == 0) break;
        // nghttp2's buffer is valid only until its next send call, so the frames are gathered into
        // one buffer that lives in this coroutine during the write.
        out.insert(out.end(), data, data + n);
      }
      if (!out.empty()) {
        auto w = co_await self->conn_->Write(net::buffer(out));
        if (w.Ec) {
          self->writing_ = false;
          self->kill(Errorf("http2: write: %s", w.Ec.message()));
          co_return;
        }
      }
      // Nothing suspends between this check and clearing writing_, so a frame queued later finds
      // writing_ false and starts a new writer.
      if (!self->again_ || self->dead_) break;
    }
    self->writing_ = false;
    // When nghttp2 wants neither to read nor to write, the session is over, for example after a
    // GOAWAY once its streams have ended.
    if (!nghttp2_session_want_read(self->s_) && !nghttp2_session_want_write(self->s_)) {
      self->kill(Error("http2: connection finished by the server"));
    }
  }

  static net::awaitable<void> reader(std::shared_ptr<h2Session> self) {
    std::vector<uint8_t> buf(16 * 1024);
    while (!self->dead_) {
      auto r = co_await self->conn_->ReadSome(net::buffer(buf));
      if (r.N > 0) {
        // Runs the callbacks above for the frames received. They and nghttp2 itself may queue
        // replies such as a SETTINGS acknowledgement or window updates, so pump() follows.
        ssize_t rv = nghttp2_session_mem_recv(self->s_, buf.data(), r.N);
        if (rv < 0) {
          self->kill(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv))));
          co_return;
        }
        self->pump();
      }
      // Looked at after the bytes were handled, so an answer that arrives together with the end of
      // the stream still counts.
      if (r.Ec || r.N == 0) {
        self->kill(Errorf("http2: read: %s", r.Ec ? r.Ec.message() : std::string("end of stream")));
        co_return;
      }
    }
  }

  constant::ConnPtr conn_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::shared_ptr<stream>> streams_;
  // Get() calls between submitting and resuming. It can exceed the size of streams_, because
  // onClose removes a stream before its Get() has run on.
  size_t active_ = 0;
  std::atomic<bool> dead_{false};
  Error deadErr_{"http2: connection closed"};
  net::steady_timer idle_;
  bool writing_ = false;
  bool again_ = false;
};

// A coroutine so that co_spawn can run Start() on the connection's executor; it holds the session
// by value meanwhile.
net::awaitable<Status> startOn(std::shared_ptr<h2Session> s) { co_return s->Start(); }

// Used by many coroutines at once: mu_ guards session_, and work on a session is sent to that
// session's executor.
class httpsClient final : public Client, public std::enable_shared_from_this<httpsClient> {
 public:
  httpsClient(const NameServer& ns, const ClientEnv& env, std::string scheme, std::string host,
              std::string port, std::string path, std::string user)
      : url_(ns.Addr),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        port_(std::move(port)),
        path_(path.empty() ? "/" : std::move(path)),
        skipVerify_(ns.Flag("skip-cert-verify")),
        h3Only_(ns.Flag("h3")),
        preferH3_(ns.PreferH3),
        dialer_(tunnel::NewDNSDialer(env.Tunnel ? *env.Tunnel : tunnel::Default(),
                                     env.NameResolver, ns.ProxyAdapter, ns.ProxyName)) {
    // The user part of the URL goes into Basic authentication in ordinary base64 with its padding,
    // unlike the query: "a:b" becomes "YTpi".
    if (!user.empty()) {
      std::vector<uint8_t> u(user.begin(), user.end());
      std::string b(4 * ((u.size() + 2) / 3) + 1, '\0');
      b.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()),
                                                   u.data(), static_cast<int>(u.size()))));
      auth_ = "Basic " + b;
    }
    // The default port is left out of :authority, and an IPv6 literal, recognised by its colon,
    // then needs brackets added here.
    bool defaultPort = (scheme_ == "https" && port_ == "443") || (scheme_ == "http" && port_ == "80");
    authority_ = defaultPort ? (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_)
                             : JoinHostPort(host_, port_);
  }

  std::string Address() const override { return url_; }

  void ResetConnection() override {
    std::shared_ptr<h2Session> s;
    {
      std::lock_guard l(mu_);
      s.swap(session_);
    }
    // Closing touches the session's timers and streams, so it happens on the session's executor
    // and not on the caller's.
    if (s) net::post(s->Executor(), [s] { s->Close(); });
  }

  net::awaitable<Result<Msg>> ExchangeContext(const Ctx& outer, const ldns_struct_pkt& m) override {
    if (h3Only_) co_return Fail(Error("HTTP1/1 and HTTP2 are not supported by this upstream"));
    // One limit covers connecting, the TLS handshake, the request and a retry together.
    Ctx ctx = outer.Within(kExchangeLimit);
    Msg q = Clone(m);
    // With id 0, equal questions give equal URLs, which lets HTTP caches work. The caller's id is
    // put back at the end: a query with id 4660 travels as 0 and its answer is returned as 4660.
    SetId(*q, 0);
    auto wire = Pack(*q);
    if (!wire) co_return Fail(wire.error());
    // A configured path that already has a query string gets the parameter appended with '&'.
    std::string path = path_ + (path_.find('?') == std::string::npos ? "?dns=" : "&dns=") +
                       base64url(*wire);
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto s = co_await session(ctx, reused);
      if (!s) co_return Fail(Errorf("failed to init http client: %w", s.error()));
      auto sess = *s;
      // Get() must run on the session's executor; co_spawn hops there and resumes this coroutine
      // on its own executor afterwards.
      auto r = co_await net::co_spawn(
          sess->Executor(), sess->Get(authority_, path, scheme_, auth_, ctx), net::use_awaitable);
      if (!r) {
        forget(sess);
        // A failure on a connection made for this very query is reported at once, as is a second
        // failure or an expired or aborted ctx.
        if (reused && attempt == 0 && !ctx.Done()) continue;
        co_return Fail(r.error());
      }
      if (r->Status != 200) {
        co_return Fail(Errorf("expected status %d, got %d from %s", 200, r->Status, url_));
      }
      auto msg = Unpack(r->Body);
      if (!msg) {
        std::string body(r->Body.begin(), r->Body.end());
        co_return Fail(Errorf("unpacking response from %s: body is %s: %w", url_, body, msg.error()));
      }
      if (Id(**msg) != 0) {
        co_return Fail(Errorf("the id of the answer from %s does not match the query", url_));
      }
      SetId(**msg, Id(m));
      co_return msg;
    }
  }

 private:
  void forget(const std::shared_ptr<h2Session>& s) {
    std::lock_guard l(mu_);
    // Compared first, because another query may have stored a newer session by now.
    if (session_ == s) session_.reset();
  }

  // Sets reused when it returns an existing session and leaves it untouched otherwise. The lock is
  // released before dialling, since a std::mutex must not be held across a suspension that may
  // resume on another thread.
  net::awaitable<Result<std::shared_ptr<h2Session>>> session(const Ctx& ctx, bool& reused) {
    {
      std::lock_guard l(mu_);
      if (session_ && !session_->Dead()) {
        reused = true;
        co_return session_;
      }
    }
    // Logged once for each client, not for each connection.
    if (preferH3_ && !loggedH2_.exchange(true)) {
      log::Debugln("[%s] using HTTP/2 for this upstream: %v", url_,
                   Error("DNS over HTTP/3 is not supported in this build"));
    }
    auto raw = co_await dialer_->DialContext(ctx.Plain(), "tcp", JoinHostPort(host_, port_));
    if (!raw) co_return Fail(raw.error());
    constant::ConnPtr conn = *raw;
    if (scheme_ == "https") {
      TLSOptions o;
      o.ServerName = host_;
      o.SkipVerify = skipVerify_;
      o.ALPN = {"h2", "http/1.1"};
      auto t = co_await TLSStream::Connect(conn, o, ctx);
      if (!t) co_return Fail(t.error());
      // A server that picks HTTP/1.1 or nothing is refused here, as the session speaks only
      // HTTP/2.
      if ((*t)->NegotiatedProtocol() != "h2") {
        (*t)->Close();
        co_return Fail(Errorf("%s did not agree to HTTP/2", url_));
      }
      conn = *t;
    }
    auto sess = std::make_shared<h2Session>(conn);
    auto st = co_await net::co_spawn(sess->Executor(), startOn(sess), net::use_awaitable);
    if (!st) co_return Fail(st.error());
    std::shared_ptr<h2Session> old;
    {
      std::lock_guard l(mu_);
      old = std::move(session_);
      session_ = sess;
    }
    if (old) net::post(old->Executor(), [old] { old->Close(); });
    co_return sess;
  }

  std::string url_, scheme_, host_, port_, path_, auth_, authority_;
  bool skipVerify_, h3Only_, preferH3_;
  std::atomic<bool> loggedH2_{false};
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  std::mutex mu_;
  std::shared_ptr<h2Session> session_;
};

}  // namespace

namespace detail {

// After the scheme, "u:p@host:443/dns-query" gives user "u:p", host "host", port "443" and path
// "/dns-query". The path keeps a query string if there is one, and a missing path becomes "/".
Result<ClientPtr> NewHTTPSClient(const NameServer& ns, const ClientEnv& env) {
  // Addr is "scheme://[user@]host:port/path" as the address parser rebuilt it.
  std::string_view a = ns.Addr;
  size_t sep = a.find("://");
  if (sep == std::string_view::npos) return Fail(Errorf("invalid DNS over HTTPS URL %s", ns.Addr));
  std::string scheme(a.substr(0, sep));
  std::string_view rest = a.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string user;
  // The last '@' separates the user part, so an '@' inside a password stays in it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    user = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  auto hp = SplitHostPort(authority);
  if (!hp) return Fail(hp.error());
  return ClientPtr(std::make_shared<httpsClient>(ns, env, scheme, hp->first, hp->second, path, user));
}

}  // namespace detail

}  // namespace korvel::dns
