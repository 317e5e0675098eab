// Proxy wrapper: delay history and liveness, test URL destinations, and URL tests over plain
// HTTP and HTTPS against an in-process server (certificates made by the test).
#include "adapter/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <thread>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/outbound.hpp"
#include "adapter/proxy/auto_close.hpp"
#include "adapter/proxy/tls.hpp"
#include "common/testing/pki.hpp"
#include "log/log.hpp"

namespace korvel::adapter {
namespace {

namespace C = constant;
namespace http = boost::beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
// With this token a co_awaited operation gives back its error code as the first tuple element
// instead of throwing, so the coroutines below can end with a plain co_return on failure.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// ---------------------------------------------------------------------------------------
// Certificates: a test authority and a server certificate it signed.

using testing::Pki;

// Built on first use and never freed, so the whole process shares one authority: trusting CaPem()
// in any test is enough to accept every TLS Origin.
const Pki& pki() {
  static Pki* p = new Pki();
  return *p;
}

// ---------------------------------------------------------------------------------------
// An HTTP(S) origin on 127.0.0.1 that answers HEAD requests with a fixed status.

struct OriginOptions {
  // Needs the handshake with the certificate from pki() before any request is read.
  bool TLS = false;
  http::status Status = http::status::no_content;
  bool Silent = false;           // reads requests, never answers
  bool CloseAfterFirst = false;  // answers once, then closes the connection
};

// The constructor only spawns the accept loop; nothing is accepted until the test runs the
// io_context. The coroutines then fill in the counters and the Last... fields, which the test
// reads once its URL test has returned. The strings need no lock because they are written and read
// on the one thread that drives io.
class Origin {
 public:
  // Port 0 lets the kernel choose a free port, which Port() then reports. The socket listens from
  // here on, so a client may connect before the accept loop has run.
  Origin(net::io_context& io, OriginOptions o)
      : opt_(o), acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    if (opt_.TLS) {
      tls_.emplace(ssl::context::tls_server);
      SSL_CTX_use_certificate(tls_->native_handle(), pki().server.get());
      SSL_CTX_use_PrivateKey(tls_->native_handle(), pki().serverKey.get());
    }
    net::co_spawn(io, accept(), net::detached);
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::atomic<int> Requests{0};
  std::atomic<int> Connections{0};
  std::string LastHost, LastTarget, LastAuthorization, LastSNI;

 private:
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      // Closing or destroying the acceptor cancels the pending accept, which resumes here with an
      // error. Returning without touching a member matters, since the Origin may already be gone
      // when io next runs.
      if (ec) co_return;
      ++Connections;
      // Each connection gets its own coroutine, so a slow or silent one does not hold up the next
      // accept.
      net::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket sock) {
    if (!opt_.TLS) {
      co_await exchange(sock);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls_);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    // A client that rejects the certificate breaks off the handshake, so the connection ends here
    // with Connections raised but Requests unchanged.
    if (ec) co_return;
    const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    // The pointer is null when the client sent no server name, and a std::string must not be built
    // from null.
    LastSNI = sni ? sni : "";
    co_await exchange(s);
  }
  // A template so that the plain socket and the TLS stream share one request loop.
  template <typename Stream>
  net::awaitable<void> exchange(Stream& s) {
    // Declared outside the loop because a read may take in bytes beyond the current request; the
    // next read has to find them here.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::empty_body> req;
      auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
      if (ec) co_return;
      // Counted before the Silent check, so a request that is never answered still shows up in the
      // count.
      ++Requests;
      LastHost = std::string(req[http::field::host]);
      LastTarget = std::string(req.target());
      LastAuthorization = std::string(req[http::field::authorization]);
      // Reading on keeps the connection open, so the client sees a missing answer and not a closed
      // connection. The loop ends when the client hangs up and the read fails.
      if (opt_.Silent) continue;
      http::response<http::empty_body> res(opt_.Status, 11);
      if (opt_.Status == http::status::moved_permanently) {
        // FixedAdapter would lead a dial for this host back to the same origin, so a client that
        // followed the redirect would give itself away by a further request.
        res.set(http::field::location, "http://elsewhere.invalid/");
      }
      // For HTTP/1.1, false adds "Connection: close", so the client is told of the close that
      // follows the write.
      res.keep_alive(!opt_.CloseAfterFirst);
      res.prepare_payload();
      auto [we, wn] = co_await http::async_write(s, res, kTuple);
      // Returning destroys the stream held by serve(), and that closes the connection.
      if (we || opt_.CloseAfterFirst) co_return;
    }
  }

  OriginOptions opt_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
};

// An outbound that connects every dial to one local port and remembers where the dial was
// meant to go.
class FixedAdapter final : public outbound::Base {
 public:
  // The test passes the Origin's port, so the host in a URL can be made up and never has to
  // resolve.
  explicit FixedAdapter(uint16_t port)
      : Base(outbound::BaseOption{.Name = "fixed", .Type = C::AdapterType::Direct}), port_(port) {}
  net::awaitable<Result<C::ConnPtr>> DialContext(const C::Context&, C::Metadata& md) override {
    // Stored before connecting, so the intended destination is known even if the connection fails.
    Dialled = md.RemoteAddress();
    tcp::socket sock(co_await net::this_coro::executor);
    auto [ec] = co_await sock.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), kTuple);
    if (ec) co_return Fail(Error(ec.message()));
    co_return std::make_shared<outbound::SocketConn>(std::move(sock));
  }
  std::string Dialled;

 private:
  uint16_t port_;
};

// Runs one URL test on a single-threaded io_context that also runs the origin.
struct Run {
  // Starts as a failure, so a Run that was never filled in cannot pass for a success.
  Result<uint16_t> Result_ = Fail("not run");
  std::chrono::steady_clock::duration Took{};
};

// Drives io on the calling thread until the test's future is ready, which also runs the origin's
// coroutines. The context is not restarted here, so it must not run out of work between calls; the
// Origin's pending accept sees to that.
Run urlTest(net::io_context& io, ProxyImpl& p, std::string url, C::StatusRanges expected,
            C::Context ctx = C::Context::WithTimeout(10s)) {
  Run r;
  auto start = std::chrono::steady_clock::now();
  // Spawning only queues the coroutine. Waiting on the future without running io would block for
  // good, hence the loop that polls it and runs one handler at a time, for at most 100ms each.
  auto fut =
      net::co_spawn(io, p.URLTest(ctx, std::move(url), std::move(expected)), net::use_future);
  while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
  // get() also rethrows an exception that left the coroutine, so it fails the test instead of
  // being lost.
  r.Result_ = fut.get();
  r.Took = std::chrono::steady_clock::now() - start;
  return r;
}

// Switches the setting off in the destructor, so a fatal assertion that leaves the test early does
// not leak it into later tests. It does not restore an earlier value; scopes must not be nested.
struct UnifiedDelayScope {
  explicit UnifiedDelayScope(bool on) { SetUnifiedDelay(on); }
  ~UnifiedDelayScope() { SetUnifiedDelay(false); }
};

// ---------------------------------------------------------------------------------------

TEST(DelayHistory, NewProxyAndRecordedResults) {
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
  // 0xffff stands for "no usable delay": an untested URL gives it here, and a failed one further
  // down.
  EXPECT_EQ(p->LastDelayForTestUrl("http://a/"), 0xffff);
  // A URL without results of its own takes the proxy's overall liveness, so this same question is
  // answered true here and false after the failure below.
  EXPECT_TRUE(p->AliveForTestUrl("http://never-tested/"));

  // Eleven tests leave the newest ten.
  for (uint16_t d = 1; d <= 11; ++d) p->Record("http://a/", true, true, d);
  auto h = p->DelayHistory();
  ASSERT_EQ(h.size(), 10u);
  // Delays 1 to 11 were recorded and ten are kept, so 1 was dropped and the history runs from 2 to
  // 11, oldest first.
  EXPECT_EQ(h.front().Delay, 2);
  EXPECT_EQ(h.back().Delay, 11);
  EXPECT_EQ(p->LastDelayForTestUrl("http://a/"), 11);

  // Reachable with the wrong status: globally alive, dead for that URL only.
  p->Record("http://b/", true, false, 42);
  EXPECT_TRUE(p->Alive());
  EXPECT_EQ(p->DelayHistory().back().Delay, 42);
  EXPECT_FALSE(p->AliveForTestUrl("http://b/"));
  // The two histories differ for the same result: the overall one keeps the measured 42, the one
  // of the URL keeps 0.
  EXPECT_EQ(p->ExtraDelayHistories()["http://b/"].History.back().Delay, 0);
  EXPECT_EQ(p->LastDelayForTestUrl("http://b/"), 0xffff);
  EXPECT_TRUE(p->AliveForTestUrl("http://never-tested/"));

  // A failure kills both.
  p->Record("http://a/", false, false, 0);
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl("http://a/"));
  // Never tested, yet dead now, because it follows the overall state that the failure has just
  // changed.
  EXPECT_FALSE(p->AliveForTestUrl("http://never-tested/"));

  auto json = p->MarshalJSON();
  ASSERT_TRUE(json);
  auto v = boost::json::parse(*json).as_object();
  EXPECT_EQ(v["alive"].as_bool(), false);
  EXPECT_EQ(v["name"].as_string(), "DIRECT");
  EXPECT_EQ(v["type"].as_string(), "Direct");
  // Eleven results for one URL plus two more make 13, of which the newest ten remain.
  EXPECT_EQ(v["history"].as_array().size(), 10u);
  EXPECT_EQ(v["extra"].as_object()["http://b/"].as_object()["alive"].as_bool(), false);
}

// The JSON is written as text: keys in order (the adapter's merged in), names escaped as a
// JSON library would, per-URL histories by URL whatever order they were first tested in.
TEST(DelayHistory, JSONTextKeysInOrderAndNamesEscaped) {
  // Mixes characters that JSON must escape (quote, backslash, newline, tab, a control byte) with a
  // slash and a two-byte UTF-8 character. The space after \x01 and the n after \xa9 also end those
  // escapes, since neither is a hex digit.
  const std::string name = "q\"b\\s/\n\t\x01 \xc3\xa9nd";
  auto p = NewProxy(std::make_shared<outbound::Direct>(outbound::BaseOption{.Name = name}));
  p->Record("http://z/", true, true, 5);
  p->Record("http://a/", true, true, 7);
  p->Record("http://m/", false, false, 0);
  auto text = p->MarshalJSON();
  ASSERT_TRUE(text);
  auto v = boost::json::parse(*text).as_object();
  EXPECT_EQ(v.at("name").as_string(), name);
  std::vector<std::string> keys;
  // A Boost.JSON object keeps its members in the order they were parsed, so iterating over it
  // shows the order of the keys in the text.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << *text;
  for (const char* k : {"alive", "extra", "history", "id", "name", "type", "udp", "xudp"}) {
    EXPECT_TRUE(v.contains(k)) << k;
  }
  std::vector<std::string> urls;
  for (const auto& kv : v.at("extra").as_object()) urls.emplace_back(kv.key());
  // They were recorded as z, a, m, so neither insertion order nor its reverse would pass.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a/", "http://m/", "http://z/"}));
  EXPECT_EQ(v.at("extra").at("http://a/").at("history").as_array().back().at("delay"), 7);
  // One result per URL; the overall history collects all three, the failed one included.
  EXPECT_EQ(v.at("history").as_array().size(), 3u);
  // What a JSON library writes for the name, byte for byte.
  EXPECT_NE(text->find(boost::json::serialize(boost::json::string_view(name))), std::string::npos);
}

TEST(URLToAddress, PortsFromSchemes) {
  // An explicit port is enough whatever the scheme, so ftp with :21 passes. Without a port the
  // scheme has to supply it, and ftp does not. The scheme is compared without regard to case, and
  // an IPv6 host keeps its brackets.
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"http://example.com/generate_204", "example.com:80"},
      {"https://example.com", "example.com:443"},
      {"HTTPS://example.com/", "example.com:443"},
      {"https://[2001:db8::1]/x", "[2001:db8::1]:443"},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"ftp://example.com:21/file", "example.com:21"},
      {"ftp://example.com/file", nullptr},
  };
  for (const auto& c : cases) {
    auto a = URLToAddress(c.url);
    if (c.want) {
      ASSERT_TRUE(a) << c.url << ": " << a.error().Text();
      EXPECT_EQ(*a, c.want) << c.url;
    } else {
      ASSERT_FALSE(a) << c.url;
      // The message quotes the URL exactly as it was passed in.
      EXPECT_EQ(a.error().Text(), std::string(c.url) + " scheme not Support");
    }
  }
}

TEST(TrustStore, RefusesTextsWithoutValidCertificates) {
  EXPECT_FALSE(AddCustomTrustCert(""));
  EXPECT_FALSE(AddCustomTrustCert("not a certificate"));
  EXPECT_FALSE(
      AddCustomTrustCert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  // A good certificate followed by a broken one adds nothing.
  std::string good = pki().CaPem();
  EXPECT_FALSE(
      AddCustomTrustCert(good + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"));
  // The same certificate passes alone, which shows that the refusal above came from the broken
  // block after it.
  EXPECT_TRUE(AddCustomTrustCert(good));
  // The store is shared by the whole process and this test has no fixture to clean up after it.
  ResetCustomTrustStore();
}

// The io member outlives the origins and proxies that a test body creates, as their sockets
// require. TearDown runs after a fatal assertion too, so certificates trusted by one test never
// reach the next.
class URLTestFixture : public ::testing::Test {
 protected:
  void TearDown() override { ResetCustomTrustStore(); }
  net::io_context io;
};

TEST_F(URLTestFixture, PlainHttpStatusDecidesPerUrlLiveness) {
  Origin origin(io, {.Status = http::status::no_content});
  auto fixed = std::make_shared<FixedAdapter>(origin.Port());
  auto p = NewProxy(fixed);

  // The 204 lies outside 200..200, yet the call succeeds: a wrong status is no error of the test,
  // it only shows in the liveness of the URL.
  auto r = urlTest(io, *p, "http://user:pw@probe.test/generate_204?x=1", {{200, 200}});
  ASSERT_TRUE(r.Result_) << r.Result_.error().Text();
  // The user information is not part of the destination, and the scheme supplies port 80, which
  // the Host header below leaves out.
  EXPECT_EQ(fixed->Dialled, "probe.test:80");
  EXPECT_EQ(origin.LastHost, "probe.test");
  EXPECT_EQ(origin.LastTarget, "/generate_204?x=1");
  // This is "user:pw" in Base64, so the user information of the URL travels as Basic
  // authorization.
  EXPECT_EQ(origin.LastAuthorization, "Basic dXNlcjpwdw==");
  // 204 is not the expected 200: alive, but dead for this URL.
  EXPECT_TRUE(p->Alive());
  // Results are looked up by the full URL text, user information and query included.
  EXPECT_FALSE(p->AliveForTestUrl("http://user:pw@probe.test/generate_204?x=1"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://user:pw@probe.test/generate_204?x=1"), 0xffff);

  // The same 204 falls within 200..299, so this URL counts as alive while the one above stays
  // dead.
  r = urlTest(io, *p, "http://probe.test/", {{200, 299}});
  ASSERT_TRUE(r.Result_);
  EXPECT_TRUE(p->AliveForTestUrl("http://probe.test/"));
  EXPECT_EQ(origin.LastTarget, "/");
}

TEST_F(URLTestFixture, RedirectIsTheAnswer) {
  Origin origin(io, {.Status = http::status::moved_permanently});
  auto p = NewProxy(std::make_shared<FixedAdapter>(origin.Port()));
  // An empty list of ranges accepts the 301 as a good answer.
  auto r = urlTest(io, *p, "http://probe.test/", {});
  ASSERT_TRUE(r.Result_) << r.Result_.error().Text();
  // Exactly one request proves that the Location header was not followed.
  EXPECT_EQ(origin.Requests.load(), 1);
  EXPECT_TRUE(p->AliveForTestUrl("http://probe.test/"));
}

TEST_F(URLTestFixture, HttpsVerifiesTheChainAndTheName) {
  Origin origin(io, {.TLS = true, .Status = http::status::no_content});
  auto fixed = std::make_shared<FixedAdapter>(origin.Port());
  auto p = NewProxy(fixed);
  // The explicit port is not the default one for https, so it has to show up again in the Host
  // header checked below.
  const std::string url = "https://localhost:" + std::to_string(origin.Port()) + "/generate_204";

  // Not signed by anything trusted: refused, recorded as a failure.
  auto r = urlTest(io, *p, url, {});
  ASSERT_FALSE(r.Result_);
  EXPECT_NE(r.Result_.error().Text().find("certificate verify failed"), std::string::npos)
      << r.Result_.error().Text();
  EXPECT_FALSE(p->Alive());
  // The client gave up during the handshake, so nothing of the request, its URL included, was
  // sent.
  EXPECT_EQ(origin.Requests.load(), 0);

  // The proxy is the one that has just failed. Adding the certificate drops the cached client
  // context, so the next test gets one that trusts the test authority.
  ASSERT_TRUE(AddCustomTrustCert(pki().CaPem()));
  r = urlTest(io, *p, url, {{204, 204}});
  ASSERT_TRUE(r.Result_) << r.Result_.error().Text();
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->AliveForTestUrl(url));
  // The server name carries no port, unlike the Host header.
  EXPECT_EQ(origin.LastSNI, "localhost");
  EXPECT_EQ(origin.LastHost, "localhost:" + std::to_string(origin.Port()));

  // Trusted chain, but the certificate does not name 127.0.0.1.
  r = urlTest(io, *p, "https://127.0.0.1:" + std::to_string(origin.Port()) + "/", {});
  ASSERT_FALSE(r.Result_);
  EXPECT_NE(r.Result_.error().Text().find("certificate verify failed"), std::string::npos)
      << r.Result_.error().Text();

  // Nor "other.test".
  r = urlTest(io, *p, "https://other.test/", {});
  ASSERT_FALSE(r.Result_);
  // The dial itself went through, because FixedAdapter connects to the origin whatever the name.
  // Only the check of the certificate's name could refuse this one.
  EXPECT_EQ(fixed->Dialled, "other.test:443");
}

TEST_F(URLTestFixture, UnifiedDelaySendsTheSecondRequestOnTheSameConnection) {
  UnifiedDelayScope unified(true);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // The second pass adds the same certificate again. The store then holds it twice, which
    // ClientTLSContext() tolerates when it builds the context.
    ASSERT_TRUE(AddCustomTrustCert(pki().CaPem()));
    Origin origin(io, {.TLS = tls, .Status = http::status::no_content});
    auto p = NewProxy(std::make_shared<FixedAdapter>(origin.Port()));
    auto r = urlTest(io, *p, std::string(tls ? "https" : "http") + "://localhost/", {});
    ASSERT_TRUE(r.Result_) << r.Result_.error().Text();
    // Two requests over one connection: the second one is measured without the cost of connecting
    // and, with TLS, of the handshake.
    EXPECT_EQ(origin.Requests.load(), 2);
    EXPECT_EQ(origin.Connections.load(), 1);

    // A server that closes after one answer: the first answer stands.
    Origin once(io, {.TLS = tls, .Status = http::status::no_content, .CloseAfterFirst = true});
    auto q = NewProxy(std::make_shared<FixedAdapter>(once.Port()));
    r = urlTest(io, *q, std::string(tls ? "https" : "http") + "://localhost/", {{204, 204}});
    ASSERT_TRUE(r.Result_) << r.Result_.error().Text();
    // The second request finds the connection closed and must neither reconnect nor turn the good
    // first answer into a failure.
    EXPECT_EQ(once.Requests.load(), 1);
    EXPECT_TRUE(q->AliveForTestUrl(std::string(tls ? "https" : "http") + "://localhost/"));
  }
}

TEST_F(URLTestFixture, SilentServerEndsAtTheDeadline) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ASSERT_TRUE(AddCustomTrustCert(pki().CaPem()));
    Origin origin(io, {.TLS = tls, .Silent = true});
    auto p = NewProxy(std::make_shared<FixedAdapter>(origin.Port()));
    // Long enough for the handshake and the request on a loaded machine under a sanitizer,
    // so that it is the wait for the answer that the deadline ends.
    auto r = urlTest(io, *p, std::string(tls ? "https" : "http") + "://localhost/", {},
                     C::Context::WithTimeout(1500ms));
    ASSERT_FALSE(r.Result_);
    EXPECT_NE(r.Result_.error().Text().find("timed out"), std::string::npos)
        << r.Result_.error().Text();
    // The limit is far above the 1500ms deadline to allow for slow machines; it only shows that
    // the deadline ended the wait.
    EXPECT_LT(r.Took, 10s);
    // The request did arrive, so the time ran out while waiting for the answer and not while
    // connecting.
    EXPECT_EQ(origin.Requests.load(), 1);
    // A timeout is recorded as a failure, which also ends the overall liveness.
    EXPECT_FALSE(p->Alive());
  }
}

// ---------------------------------------------------------------------------------------
// The auto-close layer.

class CountingAdapter final : public outbound::Base {
 public:
  CountingAdapter()
      : Base(outbound::BaseOption{.Name = "counted", .Type = C::AdapterType::Socks5, .UDP = true}) {
  }
  net::awaitable<Result<C::ConnPtr>> DialContext(const C::Context&, C::Metadata&) override {
    auto c = std::make_shared<outbound::NopConn>(co_await net::this_coro::executor);
    // Puts this adapter's name on the chain, so a test can see through the wrapper that the
    // connection came from here.
    c->AppendToChains(*this);
    co_return c;
  }
  net::awaitable<Result<C::PacketConnPtr>> ListenPacketContext(const C::Context&,
                                                               C::Metadata&) override {
    co_return std::make_shared<outbound::DiscardPacketConn>(co_await net::this_coro::executor,
                                                            "counted");
  }
  // Counts its calls and always fails, so a test can tell both how often the wrapper closes it and
  // whether its error is handed on.
  Status Close() override {
    ++Closes;
    return Fail("inner close failed");
  }
  std::atomic<int> Closes{0};
};

template <typename T>
T runOn(net::io_context& io, net::awaitable<T> a) {
  auto fut = net::co_spawn(io, std::move(a), net::use_future);
  // An earlier call may have left io without work, and that stops it. Without the restart
  // run_one_for would return at once and the loop would spin forever.
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
  return fut.get();
}

TEST(AutoClose, ClosesTheInnerAdapterOnceWithTheFirstResult) {
  log::SetLevel(log::Level::kDebug);
  // Subscribed after the level is lowered and before the adapter is closed, so the debug message
  // can reach this subscriber.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  auto inner = std::make_shared<CountingAdapter>();
  {
    auto a = NewAutoCloseProxyAdapter(inner);
    EXPECT_EQ(a->Name(), "counted");
    EXPECT_EQ(a->Type(), C::AdapterType::Socks5);
    auto first = a->Close();
    auto second = a->Close();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    // The second Close() hands back the stored result of the first and does not call the inner
    // adapter again.
    EXPECT_TRUE(first.error().SameAs(second.error()));
    EXPECT_EQ(inner->Closes.load(), 1);
  }
  EXPECT_EQ(inner->Closes.load(), 1);  // dropping a closed adapter closes nothing more
  bool logged = false;
  while (!logged) {
    // Unrelated events may come first and are passed over. If nothing arrives for two seconds the
    // loop gives up and the check below fails.
    auto ev = (*sub)->ReceiveFor(2000ms);
    if (!ev) break;
    logged =
        ev->LogLevel == log::Level::kDebug && ev->Payload == "Closing outdated proxy [counted]";
  }
  EXPECT_TRUE(logged);
  log::UnSubscribe(*sub);
  // The level applies to the whole process, so it must not stay at debug for later tests.
  log::SetLevel(log::Level::kInfo);
}

TEST(AutoClose, OpenConnectionsKeepAReplacedAdapterUsable) {
  net::io_context io;
  auto inner = std::make_shared<CountingAdapter>();
  auto a = NewAutoCloseProxyAdapter(inner);
  C::Metadata md;
  md.NetWork = C::NetWork::kTCP;
  auto conn = runOn(io, a->DialContext(C::Context::WithTimeout(5s), md));
  ASSERT_TRUE(conn);
  // Only the inner adapter's name appears: the wrapper adds no entry of its own.
  EXPECT_EQ((*conn)->Chains(), C::Chain{"counted"});
  md.NetWork = C::NetWork::kUDP;
  auto pc = runOn(io, a->ListenPacketContext(C::Context::WithTimeout(5s), md));
  ASSERT_TRUE(pc);

  // Both connections still depend on the adapter, so letting go of the wrapper must not close the
  // inner one. That happens once, when the later of the two connections goes.
  a.reset();  // the configuration let go of it
  EXPECT_EQ(inner->Closes.load(), 0);
  conn->reset();
  EXPECT_EQ(inner->Closes.load(), 0);
  pc->reset();  // the last connection ended
  EXPECT_EQ(inner->Closes.load(), 1);
}

// A wrapped datagram connection over a kernel socket can still be waited on without a
// buffer: the session reading it holds none while no answer is there.
TEST(AutoClose, WrappedDatagramConnectionsKeepTheBufferFreeWait) {
  net::io_context io;
  // A plain blocking socket used from the test thread. The kernel queues datagrams in both
  // directions, so neither side needs io to run while the other one works.
  net::ip::udp::socket echo(io, {net::ip::make_address("127.0.0.1"), 0});
  auto a = NewAutoCloseProxyAdapter(outbound::NewDirect());
  C::Metadata md;
  md.NetWork = C::NetWork::kUDP;
  md.DstIP = IpAddr::V4(127, 0, 0, 1);
  md.DstPort = echo.local_endpoint().port();
  auto pc = runOn(io, a->ListenPacketContext(C::Context::WithTimeout(5s), md));
  ASSERT_TRUE(pc) << pc.error().Text();
  auto w = runOn(io, (*pc)->WriteTo(net::buffer("ping", 4), echo.local_endpoint()));
  ASSERT_FALSE(w.Ec) << w.Ec.message();
  char in[16];
  net::ip::udp::endpoint from;
  // Cannot block for long, since WriteTo has already finished and the datagram went over loopback.
  size_t n = echo.receive_from(net::buffer(in), from);
  echo.send_to(net::buffer(in, n), from);
  // The reply is already queued on the socket, so the wait ends without any buffer having been
  // handed over.
  auto ec = runOn(io, (*pc)->WaitReadable());
  ASSERT_FALSE(ec) << ec.message();
  char out[16];
  // An ordinary call, not a coroutine: it takes the datagram that WaitReadable() has just
  // reported.
  auto d = (*pc)->TryReadFrom(net::buffer(out));
  ASSERT_FALSE(d.Ec) << d.Ec.message();
  EXPECT_EQ(std::string(out, d.N), "ping");
  EXPECT_EQ(d.From.port(), echo.local_endpoint().port());
  (*pc)->Close();
}

}  // namespace
}  // namespace korvel::adapter
