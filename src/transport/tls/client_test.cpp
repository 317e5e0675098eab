// The TLS client layer against the engine's TLS server connection on loopback: each way of
// verifying the server (trust store and name, pin, skip), client certificates, bulk bytes
// both ways with a half-close, the context deadline, and options refused when built.

#include "transport/tls/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "adapter/outbound/conn.hpp"
#include "adapter/proxy/tls.hpp"
#include "common/testing/pki.hpp"
#include "constant/path.hpp"
#include "listener/tls/conn.hpp"
#include "listener/tls/context.hpp"

namespace korvel::transport::tls {
namespace {

using tcp = net::ip::tcp;
using constant::IoResult;

testing::Pki& pki() {
  static testing::Pki p;
  return p;
}

std::string hexPin(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string out;
  char b[4];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
    out += b;
  }
  return out;
}

// An echo server over TLS: every byte read is written back; the client's end ends its side.
struct Server {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  tcp::acceptor acc{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<const listener::tls::ServerContext> ctx;
  std::thread runner;
  bool silent = false;  // accept and never answer the handshake

  explicit Server(std::string clientAuth = "") {
    auto c = listener::tls::ServerContext::New(
        {testing::CertPem(pki().server.get()), testing::KeyPem(pki().serverKey.get()),
         clientAuth, clientAuth.empty() ? "" : pki().CaPem(), ""});
    EXPECT_TRUE(c) << c.error().Text();
    ctx = *c;
  }
  void Start() {
    net::co_spawn(io, serve(), net::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~Server() {
    guard.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  uint16_t Port() const { return acc.local_endpoint().port(); }

  net::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      if (silent) {
        held.push_back(std::move(s));
        continue;
      }
      auto conn = std::make_shared<listener::tls::Conn>(std::move(s), *ctx, std::nullopt,
                                                        std::nullopt);
      net::co_spawn(io, echo(conn), net::detached);
    }
  }
  static net::awaitable<void> echo(std::shared_ptr<listener::tls::Conn> c) {
    auto hs = co_await c->Handshake(std::chrono::seconds(5));
    if (hs) co_return;
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto r = co_await c->ReadSome(net::buffer(buf));
      if (r.N > 0) {
        auto w = co_await c->Write(net::buffer(buf.data(), r.N));
        if (w.Ec) co_return;
      }
      if (r.Ec) {
        c->CloseWrite();
        co_return;
      }
    }
  }
  std::vector<tcp::socket> held;
};

struct Client {
  net::io_context io;
  template <typename T>
  T run(net::awaitable<T> a) {
    auto f = net::co_spawn(io, std::move(a), net::use_future);
    io.restart();
    io.run();
    return f.get();
  }
  net::awaitable<Result<constant::ConnPtr>> dial(uint16_t port, ClientOptions o,
                                                 constant::Context ctx = constant::Context::WithTimeout(std::chrono::seconds(5))) {
    auto cfg = ClientConfig::New(o);
    if (!cfg) co_return Fail(cfg.error());
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) co_return Fail(Error(ec));
    auto inner = std::make_shared<outbound::SocketConn>(std::move(s));
    co_return co_await Handshake(ctx, inner, *cfg);
  }
};

// One round trip over the connection.
net::awaitable<std::string> ping(constant::ConnPtr c, std::string msg) {
  auto w = co_await c->Write(net::buffer(msg));
  if (w.Ec) co_return "write: " + w.Ec.message();
  std::string got;
  char b[256];
  while (got.size() < msg.size()) {
    auto r = co_await c->ReadSome(net::buffer(b));
    got.append(b, r.N);
    if (r.Ec) break;
  }
  co_return got;
}

TEST(TLSClient, VerificationModes) {
  adapter::ResetCustomTrustStore();
  Server srv;
  srv.Start();
  struct Case {
    const char* name;
    ClientOptions opts;
    bool trustCA;
    std::string wantErr;  // empty: the round trip works
  };
  std::string pin = hexPin(pki().server.get());
  std::string otherPin = hexPin(pki().client.get());
  std::vector<Case> cases = {
      {"untrusted chain", {.ServerName = "localhost"}, false, "certificate verify failed"},
      {"trusted chain", {.ServerName = "localhost"}, true, ""},
      {"trusted chain, other name", {.ServerName = "example.org"}, true,
       "certificate verify failed"},
      {"skip-cert-verify", {.ServerName = "example.org", .SkipCertVerify = true}, false, ""},
      {"right pin", {.ServerName = "example.org", .Fingerprint = pin}, false, ""},
      {"wrong pin", {.ServerName = "localhost", .Fingerprint = otherPin}, true,
       "tls: certificate fingerprint mismatch"},
      {"wrong pin wins over skip",
       {.ServerName = "localhost", .SkipCertVerify = true, .Fingerprint = otherPin}, false,
       "tls: certificate fingerprint mismatch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter::ResetCustomTrustStore();
    if (c.trustCA) {
      ASSERT_TRUE(adapter::AddCustomTrustCert(pki().CaPem()));
    }
    Client cl;
    auto conn = cl.run(cl.dial(srv.Port(), c.opts));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().Text().find(c.wantErr), std::string::npos) << conn.error().Text();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(cl.run(ping(*conn, "hello")), "hello");
    (*conn)->Close();
  }
  adapter::ResetCustomTrustStore();
}

TEST(TLSClient, ClientCertificateWhenTheServerRequiresOne) {
  Server srv("require-and-verify");
  srv.Start();
  ClientOptions o{.ServerName = "localhost", .SkipCertVerify = true};
  {
    Client cl;
    auto conn = cl.run(cl.dial(srv.Port(), o));
    // TLS 1.3 reports the refusal on the first read after the handshake.
    if (conn) {
      EXPECT_NE(cl.run(ping(*conn, "x")), "x");
    }
  }
  o.Certificate = testing::CertPem(pki().client.get());
  o.PrivateKey = testing::KeyPem(pki().clientKey.get());
  Client cl;
  auto conn = cl.run(cl.dial(srv.Port(), o));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(cl.run(ping(*conn, "with certificate")), "with certificate");
}

// 8 MiB each way at once, then the client's half-close reaches the server, whose own end
// comes back as end of stream.
TEST(TLSClient, BulkBothWaysAndHalfClose) {
  Server srv;
  srv.Start();
  Client cl;
  auto conn = cl.run(cl.dial(srv.Port(), {.ServerName = "localhost", .SkipCertVerify = true}));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto c = *conn;
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  auto writer = [](constant::ConnPtr c, const std::string* d) -> net::awaitable<void> {
    for (size_t off = 0; off < d->size(); off += 300000) {
      size_t n = std::min<size_t>(300000, d->size() - off);
      auto w = co_await c->Write(net::buffer(d->data() + off, n));
      if (w.Ec) co_return;
    }
    c->CloseWrite();
  };
  auto reader = [](constant::ConnPtr c) -> net::awaitable<std::pair<std::string, IoResult>> {
    std::string got;
    std::vector<char> b(70000);
    for (;;) {
      auto r = co_await c->ReadSome(net::buffer(b));
      got.append(b.data(), r.N);
      if (r.Ec) co_return std::make_pair(got, r);
    }
  };
  net::co_spawn(cl.io, writer(c, &data), net::detached);
  auto [got, end] = cl.run(reader(c));
  EXPECT_EQ(end.Ec, net::error::eof) << end.Ec.message();
  EXPECT_TRUE(got == data) << got.size();
}

TEST(TLSClient, DeadlineEndsAStalledHandshake) {
  Server srv;
  srv.silent = true;
  srv.Start();
  Client cl;
  auto conn = cl.run(cl.dial(srv.Port(), {.ServerName = "localhost", .SkipCertVerify = true},
                             constant::Context::WithTimeout(std::chrono::milliseconds(200))));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "i/o timeout");
  EXPECT_TRUE(Is(conn.error(), boost::system::error_code(net::error::timed_out)));
}

TEST(TLSClient, OptionsRefusedWhenBuilt) {
  auto cert = testing::CertPem(pki().client.get());
  auto key = testing::KeyPem(pki().clientKey.get());
  auto otherKey = testing::KeyPem(pki().serverKey.get());
  struct Case {
    ClientOptions o;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.Fingerprint = "zz"}, "fingerprint: not a hex text"},
      {{.Fingerprint = "abcd"}, "fingerprint: a SHA-256 fingerprint is 32 bytes in hex"},
      {{.Certificate = cert}, "tls: a client certificate needs both certificate and private-key"},
      {{.Certificate = cert, .PrivateKey = otherKey}, "private-key: does not match the certificate"},
      {{.Certificate = cert, .PrivateKey = "-----BEGIN PRIVATE KEY-----\nsecretbytes\n"},
       "private-key: not a PEM private key"},
      {{.Certificate = "/etc/../etc/ssl/nothere.pem", .PrivateKey = key}, "certificate: path is not subpath"},
  };
  for (auto& c : cases) {
    auto r = ClientConfig::New(c.o);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("secretbytes"), std::string::npos);
  }
  // A file under the home directory is read.
  auto dir = std::filesystem::temp_directory_path() / ("korvel-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  constant::SetHomeDir(dir.string());
  std::ofstream(dir / "c.pem") << cert;
  std::ofstream(dir / "k.pem") << key;
  auto ok = ClientConfig::New({.Certificate = "c.pem", .PrivateKey = "k.pem"});
  EXPECT_TRUE(ok) << ok.error().Text();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(ParseFingerprint(std::string(64, 'a')));
}

}  // namespace
}  // namespace korvel::transport::tls
