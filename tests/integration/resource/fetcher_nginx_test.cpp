// The fetcher and the HTTP client against a real nginx on loopback (and a small server of our
// own for chunked bodies): ETag and 304, unchanged bodies, errors, size limits, timeouts,
// redirects and credentials, basic authentication, TLS against the trust store, the tunnel's
// rules versus a named outbound, and the refresh loop on a fake clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/running.hpp"
#include "../listener/peers.hpp"
#include "adapter/proxy/tls.hpp"
#include "common/format.hpp"
#include "common/testing/pki.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/resource/fake_clock_testing.hpp"
#include "component/resource/fetcher.hpp"
#include "config/parse.hpp"
#include "constant/path.hpp"
#include "executor/executor.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::resource {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void put(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// nginx with the locations these tests need, its access log one line per request:
//   <uri> <status> "<If-None-Match>" "<User-Agent>" <connection number>
class Origin {
 public:
  Origin() : dir_(korvel::testing::TempDir("korvel-origin")) {
    fs::create_directories(dir_ / "www" / "slow");
    put(dir_ / "www" / "sub.txt", "proxies: first");
    put(dir_ / "www" / "protected.txt", "inside");
    put(dir_ / "www" / "slow" / "big", std::string(1 << 20, 's'));
    // basic authentication: user "carol", password "s3cret"
    std::string hash = korvel::testing::RunCmd("openssl passwd -apr1 s3cret");
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    put(dir_ / "htpasswd", "carol:" + hash + "\n");
    // TLS: an authority of our own and a certificate for 127.0.0.1 it signs
    auto key = korvel::testing::NewKey();
    auto cert = korvel::testing::MakeCert(key.get(), "127.0.0.1", pki_.ca.get(), pki_.caKey.get(),
                                          korvel::testing::CertKind::kServer, "IP:127.0.0.1");
    put(dir_ / "cert.pem", korvel::testing::CertPem(cert.get()));
    put(dir_ / "key.pem", korvel::testing::KeyPem(key.get()));

    Port = korvel::testing::FreePort();
    Other = korvel::testing::FreePort();
    TLSPort = korvel::testing::FreePort();
    std::ostringstream c;
    std::string d = dir_.string();
    c << "daemon off; master_process off; worker_processes 1;\n"
      << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format t escape=none '$request_uri $status \"$http_if_none_match\" "
         "\"$http_user_agent\" "
         "$connection';\n"
      << "  access_log " << d << "/access.log t;\n"
      << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  default_type text/plain;\n"
      << "  server { listen 127.0.0.1:" << Port << "; root " << d << "/www;\n"
      << "    location /slow/ { limit_rate 10k; }\n"
      << "    location = /protected.txt { auth_basic k; auth_basic_user_file " << d
      << "/htpasswd; }\n"
      << "    location = /echo-auth { return 200 'auth=$http_authorization'; }\n"
      << "    location = /to-same { return 302 /echo-auth; }\n"
      << "    location = /to-other { return 302 http://127.0.0.1:" << Other << "/echo-auth; }\n"
      << "    location = /to-ftp { return 302 ftp://127.0.0.1/x; }\n"
      << "    location = /hop0 { return 200 'landed'; }\n";
    for (int i = 1; i <= 11; ++i) {
      c << "    location = /hop" << i << " { return 302 /hop" << i - 1 << "; }\n";
    }
    c << "  }\n"
      << "  server { listen 127.0.0.1:" << Other << ";\n"
      << "    location = /echo-auth { return 200 'auth=$http_authorization'; } }\n"
      << "  server { listen 127.0.0.1:" << TLSPort << " ssl; root " << d << "/www;\n"
      << "    ssl_certificate " << d << "/cert.pem; ssl_certificate_key " << d << "/key.pem; }\n"
      << "}\n";
    put(dir_ / "nginx.conf", c.str());
    proc_ = std::make_unique<korvel::testing::Process>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    Ready = korvel::testing::WaitTCP(Port) && korvel::testing::WaitTCP(Other) &&
            korvel::testing::WaitTCP(TLSPort);
  }
  ~Origin() {
    proc_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Url(std::string_view path, uint16_t port = 0) const {
    return Sprintf("http://127.0.0.1:%d%s", port ? port : Port, path);
  }
  fs::path Www(std::string_view name) const { return dir_ / "www" / std::string(name); }
  // The access log once it has at least n lines (nginx writes a line after its answer has
  // gone out, so a client can be done before the line is there).
  std::vector<std::string> Log(size_t n) const {
    auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::vector<std::string> out;
      std::istringstream in(slurp(dir_ / "access.log"));
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= n || std::chrono::steady_clock::now() > end) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll, do not spin
    }
  }
  std::string CaPem() const { return pki_.CaPem(); }

  uint16_t Port = 0, Other = 0, TLSPort = 0;
  bool Ready = false;

 private:
  korvel::testing::Pki pki_;
  fs::path dir_;
  std::unique_ptr<korvel::testing::Process> proc_;
};

// Answers every request with the same bytes, then closes.
class AnswerServer {
 public:
  explicit AnswerServer(std::string answer)
      : answer_(std::move(answer)), acc_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    Port = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        net::ip::tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec || stop_) return;
        net::streambuf req;
        net::read_until(s, req, "\r\n\r\n", ec);
        net::write(s, net::buffer(answer_), ec);
      }
    });
  }
  // One chunked body in chunks of 1000 bytes.
  static std::string Chunked(std::string_view body) {
    std::string out =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += 1000) {
      std::string piece(body.substr(i, 1000));
      out += Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  }
  ~AnswerServer() {
    stop_ = true;
    boost::system::error_code ec;
    net::ip::tcp::socket s(io_);
    s.connect(acc_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  uint16_t Port = 0;

 private:
  std::string answer_;
  net::io_context io_;
  net::ip::tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Result<std::string> parse(std::string_view b) {
  if (b.substr(0, 3) == "bad") return Fail("cannot parse");
  return std::string(b);
}

class FetcherNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The cache file (ETag records) goes to a home of this test's own.
    std::string tmpl = (fs::temp_directory_path() / "korvel-fetch-home-XXXXXX").string();
    home_ = new fs::path(::mkdtemp(tmpl.data()));
    constant::SetHomeDir(home_->string());
    SetGlobalUA("korvel-test/1.0");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*home_, ec);
  }
  void SetUp() override {
    ASSERT_TRUE(origin_.Ready);
    SetETagSupport(true);
  }
  void TearDown() override {
    fetchers_.clear();
    CloseIdleConnections();
    ctx_.Stop();
  }

  template <typename T>
  T run(net::awaitable<T> op) {
    return net::co_spawn(ctx_.Executor(), std::move(op), net::use_future).get();
  }
  std::shared_ptr<Fetcher<std::string>> fetcher(HTTPVehicleOptions o,
                                                std::chrono::nanoseconds interval = 0s,
                                                std::shared_ptr<Clock> clock = nullptr) {
    auto f = NewFetcher<std::string>(
        "sub", interval, std::make_shared<HTTPVehicle>(std::move(o)), nullptr, parse,
        [this](const std::string& s) {
          std::lock_guard l(mu_);
          updates_.push_back(s);
        },
        FetcherOptions{ctx_.Executor(), std::move(clock)});
    fetchers_.push_back(f);
    return f;
  }
  HTTPVehicleOptions vehicle(std::string url, std::string name = "copy.txt") {
    HTTPVehicleOptions o;
    o.Url = std::move(url);
    o.Path = (*home_ / "providers" / name).string();
    return o;
  }
  std::vector<std::string> updates() {
    std::lock_guard l(mu_);
    return updates_;
  }
  Result<std::pair<int, std::string>> get(std::string url, Headers headers = {},
                                          HttpOptions opts = {}) {
    auto op = [](std::string url, Headers headers,
                 HttpOptions opts) -> net::awaitable<Result<std::pair<int, std::string>>> {
      auto ctx = constant::Context::WithTimeout(10s);
      auto r =
          co_await HttpRequest(ctx, url, "get", std::move(headers), std::string(), std::move(opts));
      if (!r) co_return Fail(r.error());
      std::string body;
      std::function<Status(std::string_view)> sink = [&](std::string_view c) {
        body.append(c);
        return Ok();
      };
      auto st = co_await (*r)->ReadBody(std::move(sink));
      if (!st) co_return Fail(st.error());
      co_return std::make_pair((*r)->StatusCode(), body);
    };
    return run(op(std::move(url), std::move(headers), std::move(opts)));
  }

  static inline fs::path* home_ = nullptr;
  Origin origin_;
  korvel::testing::RunningContext ctx_;
  std::vector<std::shared_ptr<Fetcher<std::string>>> fetchers_;
  std::mutex mu_;
  std::vector<std::string> updates_;
};

TEST_F(FetcherNginx, AnETagMakesTheRefreshConditionalAndA304IsUnchanged) {
  auto o = vehicle(origin_.Url("/sub.txt"));
  std::string copy = o.Path;
  auto f = fetcher(std::move(o));
  ASSERT_EQ(run(f->Initial()).value(), "proxies: first");
  auto rec = cachefile::Cache().GetETagWithHash(origin_.Url("/sub.txt"));
  EXPECT_EQ(rec.Hash, HashOf("proxies: first"));
  EXPECT_EQ(rec.ETag.front(), '"') << rec.ETag;
  EXPECT_EQ(slurp(copy), "proxies: first");

  auto again = run(f->Update());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Unchanged);
  EXPECT_EQ(updates(), (std::vector<std::string>{"proxies: first"}));
  auto log = origin_.Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("/sub.txt 200 \"\" \"korvel-test/1.0\" ", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("/sub.txt 304 \"" + rec.ETag + "\" \"korvel-test/1.0\" ", 0), 0u)
      << log[1];
  // the second request went on the first one's kept connection
  EXPECT_EQ(log[0].substr(log[0].rfind(' ')), log[1].substr(log[1].rfind(' ')));

  // new content on the server: a new ETag, a full answer, taken
  put(origin_.Www("sub.txt"), "proxies: second");
  auto changed = run(f->Update());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Content, "proxies: second");
  EXPECT_EQ(cachefile::Cache().GetETagWithHash(origin_.Url("/sub.txt")).Hash,
            HashOf("proxies: second"));
}

TEST_F(FetcherNginx, TheSameBodyTwiceIsConfirmedNotTakenAgain) {
  SetETagSupport(false);
  auto o = vehicle(origin_.Url("/sub.txt"), "same.txt");
  std::string copy = o.Path;
  auto f = fetcher(std::move(o));
  ASSERT_TRUE(run(f->Initial()));
  fs::last_write_time(copy, fs::file_time_type::clock::now() - 1h);
  auto before = fs::last_write_time(copy);
  auto again = run(f->Update());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Unchanged);
  EXPECT_GT(fs::last_write_time(copy), before) << "the copy's time is renewed";
  EXPECT_EQ(updates().size(), 1u);
  auto log = origin_.Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("/sub.txt 200 \"\"", 0), 0u) << "no If-None-Match without etag-support";
}

// A body of several MiB is hashed on the pool while it arrives: the digest is the body's.
TEST_F(FetcherNginx, ALargeBodysDigestIsTakenBesideTheDownload) {
  std::string big;
  for (int i = 0; big.size() < (5u << 20) + 12345; ++i) big += "line " + std::to_string(i) + "\n";
  put(origin_.Www("big.txt"), big);
  HTTPVehicle v(vehicle(origin_.Url("/big.txt"), "big.txt"));
  auto r = run(v.Read(nullptr, {}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Bytes.size(), big.size());
  EXPECT_TRUE(r->Bytes == big);
  EXPECT_EQ(r->Digest, HashOf(big));
}

TEST_F(FetcherNginx, StatusErrorsCarryTheStatusLine) {
  auto f = fetcher(vehicle(origin_.Url("/missing.txt"), "missing.txt"));
  auto r = run(f->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "404 Not Found");
  EXPECT_EQ(f->Failures(), 1);
}

// A body over the size limit fails (it used to be cut and could still parse): the content,
// its local copy and the ETag record stay as they were, and the back-off counts it.
TEST_F(FetcherNginx, ABodyOverTheSizeLimitFailsAndChangesNothing) {
  put(origin_.Www("grow.txt"), "small");
  auto o = vehicle(origin_.Url("/grow.txt"), "grow.txt");
  o.SizeLimit = 1000;
  std::string copy = o.Path;
  auto f = fetcher(std::move(o));
  ASSERT_EQ(run(f->Initial()).value(), "small");
  auto rec = cachefile::Cache().GetETagWithHash(origin_.Url("/grow.txt"));

  put(origin_.Www("grow.txt"), std::string(1001, 'g'));  // announced by Content-Length
  auto r = run(f->Update());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "body exceeds size-limit (1000 bytes)");
  EXPECT_EQ(f->Failures(), 1);
  EXPECT_EQ(slurp(copy), "small");
  EXPECT_EQ(cachefile::Cache().GetETagWithHash(origin_.Url("/grow.txt")), rec);
  EXPECT_EQ(updates(), (std::vector<std::string>{"small"}));

  put(origin_.Www("grow.txt"), std::string(1000, 'g'));  // exactly the limit: fine
  auto fits = run(f->Update());
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->Content->size(), 1000u);

  // chunked: the length shows only while reading
  AnswerServer chunked(AnswerServer::Chunked(std::string(2500, 'c')));
  auto co = vehicle(Sprintf("http://127.0.0.1:%d/c", chunked.Port), "chunked.txt");
  co.SizeLimit = 2000;
  auto fc = fetcher(std::move(co));
  auto cr = run(fc->Initial());
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().Text(), "body exceeds size-limit (2000 bytes)");
  EXPECT_FALSE(fs::exists(*home_ / "providers" / "chunked.txt"));

  auto ok = vehicle(Sprintf("http://127.0.0.1:%d/c", chunked.Port), "chunked-ok.txt");
  ok.SizeLimit = 2500;
  auto fo = fetcher(std::move(ok));
  ASSERT_EQ(run(fo->Initial()).value(), std::string(2500, 'c'));
}

// Interim answers (100 Continue, 103 Early Hints) come before the answer and are passed
// over, a few of them; a server that sends nothing else is refused.
TEST_F(FetcherNginx, InterimAnswersArePassedOver) {
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  AnswerServer some("HTTP/1.1 100 Continue\r\n\r\n" + hints +
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto r = get(Sprintf("http://127.0.0.1:%d/", some.Port));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::make_pair(200, std::string("ok")));

  std::string endless;
  for (int i = 0; i < 6; ++i) endless += hints;
  AnswerServer many(endless + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto m = get(Sprintf("http://127.0.0.1:%d/", many.Port));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "too many 1xx informational responses");
}

TEST_F(FetcherNginx, ASlowAnswerEndsAtTheTimeout) {
  auto o = vehicle(origin_.Url("/slow/big"), "slow.txt");
  o.Timeout = 1s;
  auto f = fetcher(std::move(o));
  auto start = std::chrono::steady_clock::now();
  auto r = run(f->Initial());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("context deadline exceeded"), std::string::npos)
      << r.error().Text();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

TEST_F(FetcherNginx, RedirectsAreBoundedAndCredentialsStayWithTheirHost) {
  auto ten = get(origin_.Url("/hop10"));
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->second, "landed");
  auto eleven = get(origin_.Url("/hop11"));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(Is(eleven.error(), kErrTooManyRedirects));
  // A redirect naming no place is the answer, not a loop back to the same URL.
  AnswerServer nowhere("HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 4\r\n\r\nhere");
  auto stay = get(Sprintf("http://127.0.0.1:%d/", nowhere.Port));
  ASSERT_TRUE(stay) << stay.error().Text();
  EXPECT_EQ(*stay, std::make_pair(302, std::string("here")));
  auto ftp = get(origin_.Url("/to-ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().Text().find("unsupported protocol scheme"), std::string::npos);

  Headers bearer{{"authorization", "Bearer t0k"}};
  EXPECT_EQ(get(origin_.Url("/to-same"), bearer)->second, "auth=Bearer t0k");
  EXPECT_EQ(get(origin_.Url("/to-other"), bearer)->second, "auth=");
  std::string withUser = Sprintf("http://u:p@127.0.0.1:%d", origin_.Port);
  EXPECT_EQ(get(withUser + "/to-same")->second, "auth=Basic dTpw");
  EXPECT_EQ(get(withUser + "/to-other")->second, "auth=");
}

TEST_F(FetcherNginx, UserInformationInTheUrlIsBasicAuthentication) {
  auto in = get(Sprintf("http://carol:s3cret@127.0.0.1:%d/protected.txt", origin_.Port));
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->first, 200);
  EXPECT_EQ(in->second, "inside");
  EXPECT_EQ(get(origin_.Url("/protected.txt"))->first, 401);
  EXPECT_EQ(get(Sprintf("http://carol:wrong@127.0.0.1:%d/protected.txt", origin_.Port))->first,
            401);
  auto f = fetcher(vehicle(origin_.Url("/protected.txt"), "p.txt"));
  auto r = run(f->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "401 Unauthorized");
}

TEST_F(FetcherNginx, TLSTrustsTheStoreAndItsCustomCertificates) {
  std::string url = Sprintf("https://127.0.0.1:%d/sub.txt", origin_.TLSPort);
  adapter::ResetCustomTrustStore();
  auto refused = get(url);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("tls handshake"), std::string::npos)
      << refused.error().Text();
  ASSERT_TRUE(adapter::AddCustomTrustCert(origin_.CaPem()));
  auto ok = get(url);
  adapter::ResetCustomTrustStore();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->second, "proxies: first");
  // a name the certificate does not hold is refused even with the authority trusted
  ASSERT_TRUE(adapter::AddCustomTrustCert(origin_.CaPem()));
  HttpOptions other;
  other.ServerName = "localhost";
  EXPECT_FALSE(get(url, {}, other));
  adapter::ResetCustomTrustStore();
}

// Through the tunnel a download follows the rules, unless it names its outbound.
TEST_F(FetcherNginx, TheTunnelsRulesApplyUnlessAnOutboundIsNamed) {
  tunnel::TunnelImpl t(ctx_.Executor());
  listener::Env env{ctx_.Executor(), &t, {}};
  auto cfg = config::Parse(
      "log-level: warning\nrules: [\"IP-CIDR,127.0.0.1/32,REJECT\", \"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  executor::ApplyConfig(*cfg, true, env);
  HttpOptions byRules;
  byRules.Tunnel = &t;
  EXPECT_FALSE(get(origin_.Url("/sub.txt"), {}, byRules)) << "REJECT by the rules";
  HttpOptions direct = byRules;
  direct.Proxy = "DIRECT";
  auto ok = get(origin_.Url("/sub.txt"), {}, direct);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->second, "proxies: first");
  // applying registered this tunnel for every download: it goes with this test
  SetTunnel(nullptr);
  CloseIdleConnections();
  executor::StopListeners();
}

TEST_F(FetcherNginx, AStaleCopyIsServedThenDownloadedOnce) {
  auto clock = std::make_shared<testing::FakeClock>(1);
  auto o = vehicle(origin_.Url("/sub.txt"), "stale.txt");
  fs::create_directories(fs::path(o.Path).parent_path());
  put(o.Path, "proxies: old");
  fs::last_write_time(o.Path, fs::file_time_type::clock::now() - 2h);
  std::string copy = o.Path;
  auto f = fetcher(std::move(o), 1h, clock);
  ASSERT_EQ(run(f->Initial()).value(), "proxies: old");
  auto sleeps = clock->WaitSleeps(1);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 1h) << "a whole interval after the forced refresh";
  EXPECT_EQ(origin_.Log(1).size(), 1u);
  EXPECT_EQ(updates(), (std::vector<std::string>{"proxies: old", "proxies: first"}));
  EXPECT_EQ(slurp(copy), "proxies: first");
}

TEST_F(FetcherNginx, AParseFailureRetriesAfterTwentySecondsAtAnHourlyInterval) {
  put(origin_.Www("bad.txt"), "bad content");
  auto clock = std::make_shared<testing::FakeClock>(2);
  auto o = vehicle(origin_.Url("/bad.txt"), "fresh.txt");
  fs::create_directories(fs::path(o.Path).parent_path());
  put(o.Path, "proxies: good");  // a fresh copy: served, then refreshed after the interval
  auto f = fetcher(std::move(o), 1h, clock);
  ASSERT_EQ(run(f->Initial()).value(), "proxies: good");
  auto sleeps = clock->WaitSleeps(2);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_NEAR(std::chrono::duration<double>(sleeps[0]).count(), 3600, 5);
  EXPECT_EQ(sleeps[1], 20s);
  EXPECT_EQ(origin_.Log(1).size(), 1u);
  EXPECT_EQ(updates(), (std::vector<std::string>{"proxies: good"}));
}

}  // namespace
}  // namespace korvel::resource
