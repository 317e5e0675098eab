// The socks5 and http outbounds against real upstream proxies on loopback: curl through the
// engine's mixed port reaches nginx through each, and dials that the upstream refuses fail
// with the texts the tunnel logs.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "adapter/proxy/tls.hpp"
#include "common/testing/pki.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "fixture.hpp"
#include "upstreams.hpp"

namespace korvel::testing {
namespace {

// Hashes the DER form of the certificate with SHA-256 and writes each byte as two lower-case hex
// digits, so the 32-byte digest becomes 64 characters. The TLS test puts the result in a proxy's
// fingerprint field.
std::string pinOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += Sprintf("%02x", md[i]);
  return out;
}

// YAML flow-style quoting of a PEM text.
std::string quoted(const std::string& pem) {
  // A newline becomes a backslash and an n, which keeps the PEM on one line of the inline proxy
  // map; inside double quotes YAML turns the pair back into a line break. Nothing else is escaped,
  // as PEM text holds no quote or backslash.
  std::string out = "\"";
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// Uses one upstream without credentials and one that demands them. The rules send nginx's port to
// right and the rest to open, so the curl takes the authenticated path. No rule points at wrong or
// none; Fetch names them directly, and both meet the upstream that wants a password.
TEST(Socks5Outbound, Microsocks) {
  Nginx nginx;
  Microsocks open;
  Microsocks authed("alice", "wonder");
  ASSERT_TRUE(nginx.Ready && open.Ready && authed.Ready);
  // The test starts no listener on this port, so a dial to it is refused on the upstream's side
  // and comes back as SOCKS reply 5.
  uint16_t closed = FreePort();
  Engine e(Sprintf(R"(
proxies:
  - {name: open, type: socks5, server: 127.0.0.1, port: %d}
  - {name: right, type: socks5, server: 127.0.0.1, port: %d, username: alice, password: wonder}
  - {name: wrong, type: socks5, server: 127.0.0.1, port: %d, username: alice, password: nope}
  - {name: none, type: socks5, server: 127.0.0.1, port: %d}
rules:
  - DST-PORT,%d,right
  - MATCH,open
)",
                   open.Port, authed.Port, authed.Port, authed.Port, nginx.Port));
  EXPECT_EQ(e.Curl(Sprintf("http://127.0.0.1:%d/small", nginx.Port)), "200");
  EXPECT_EQ(e.Fetch("open", "localhost", nginx.Port), "HTTP/1.1 200 OK");
  EXPECT_EQ(e.Fetch("right", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
  // wrong and none fail at different steps: the first offers credentials that the upstream turns
  // down, the second has none to offer when the authentication method is negotiated.
  EXPECT_EQ(e.Fetch("wrong", "127.0.0.1", nginx.Port), "rejected username/password");
  EXPECT_EQ(e.Fetch("none", "127.0.0.1", nginx.Port), "SOCKS need auth");
  EXPECT_EQ(e.Fetch("open", "127.0.0.1", closed), "SOCKS reply 5: connection refused");
  // SOCKS5 carries the length of a name in one byte, so 255 characters is the limit. A name of 256
  // cannot be encoded, and the dial fails with an error text of its own instead of a SOCKS reply.
  EXPECT_EQ(e.Fetch("open", std::string(256, 'a'), nginx.Port), "address is invalid");
  // The proxy as the application lists it names no password.
  auto json = e.Proxy("right")->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("wonder"), std::string::npos) << *json;
}

// Sends both destination forms, a name and an IPv4 address, to the same nginx, then asks for a
// port that dante was started with as blocked.
TEST(Socks5Outbound, DanteRulesNamesAndIPs) {
  Nginx nginx;
  uint16_t blocked = FreePort();
  Dante dante(blocked);
  ASSERT_TRUE(nginx.Ready && dante.Ready);
  Engine e(Sprintf(R"(
proxies:
  - {name: dante, type: socks5, server: 127.0.0.1, port: %d, udp: true}
rules:
  - MATCH,dante
)",
                   dante.Port));
  EXPECT_EQ(e.Curl(Sprintf("http://localhost:%d/small", nginx.Port)), "200");
  EXPECT_EQ(e.Fetch("dante", "localhost", nginx.Port), "HTTP/1.1 200 OK");
  EXPECT_EQ(e.Fetch("dante", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
  // Nothing in the test listens on blocked either, so a plain connect would have given reply 5.
  // Reply 2 shows that the ruleset ended the request before that.
  EXPECT_EQ(e.Fetch("dante", "127.0.0.1", blocked),
            "SOCKS reply 2: connection not allowed by ruleset");
}

// UDP ASSOCIATE through dante to an echo server; when dante goes, the association ends.
TEST(Socks5Outbound, DanteUDPAssociation) {
  // Held by pointer so the coroutine below can destroy the server while the association is still
  // open.
  auto dante = std::make_unique<Dante>();
  ASSERT_TRUE(dante->Ready);
  RunningContext echoCtx(1);
  net::ip::udp::socket echo(echoCtx.Io(), {net::ip::make_address("127.0.0.1"), 0});
  uint16_t echoPort = echo.local_endpoint().port();
  // Runs blocking calls on a thread of its own and leaves after two datagrams, the number of
  // messages the coroutine sends, or on the first error.
  std::thread echoer([&] {
    char b[2048];
    net::ip::udp::endpoint from;
    boost::system::error_code ec;
    for (int i = 0; i < 2 && !ec; ++i) {
      size_t n = echo.receive_from(net::buffer(b), from, 0, ec);
      if (!ec) echo.send_to(net::buffer(b, n), from, 0, ec);
    }
  });
  Engine e(Sprintf("proxies:\n  - {name: dante, type: socks5, server: 127.0.0.1, port: %d, udp: "
                   "true}\n",
                   dante->Port));
  auto p = e.Proxy("dante");
  ASSERT_TRUE(p);
  // The lambda captures nothing: its arguments are copied into the coroutine frame. Run gives back
  // the returned text, so the test thread waits for it and the pointer to dante stays valid
  // meanwhile.
  auto result = e.Run([](constant::ProxyPtr p, uint16_t port,
                         std::unique_ptr<Dante>* d) -> net::awaitable<std::string> {
    constant::Metadata md;
    md.NetWork = constant::NetWork::kUDP;
    (void)md.SetRemoteAddress(Sprintf("127.0.0.1:%d", port));
    auto ctx = constant::Context::WithTimeout(std::chrono::seconds(10));
    auto pc = co_await p->ListenPacketContext(ctx, md);
    if (!pc) co_return pc.error().Text();
    net::ip::udp::endpoint to(net::ip::make_address("127.0.0.1"), port);
    // A stalled association fails the test instead of hanging it.
    net::steady_timer limit(co_await net::this_coro::executor, std::chrono::seconds(10));
    // The handler ignores its error code, so pc is closed when ten seconds pass and also when the
    // timer is destroyed as the coroutine returns.
    limit.async_wait([pc = *pc](auto) { pc->Close(); });
    std::string out;
    for (std::string msg : {"one", "two"}) {
      auto w = co_await (*pc)->WriteTo(net::buffer(msg), to);
      if (w.Ec) co_return "write: " + w.Ec.message();
      char b[256];
      auto r = co_await (*pc)->ReadFrom(net::buffer(b));
      if (r.Ec) co_return "read: " + r.Ec.message();
      // The reported sender has to be the echo socket, not dante's relay address that the datagram
      // came in through.
      if (r.From != to) co_return "from " + r.From.address().to_string();
      out += std::string(b, r.N) + ";";
    }
    d->reset();  // the server goes: the control connection ends, so does the association
    char b[256];
    // No datagram is on its way now, so this read is there to end with an error. With both echoes
    // in place, out goes from "one;two;" to "one;two;ended".
    auto r = co_await (*pc)->ReadFrom(net::buffer(b));
    out += r.Ec ? "ended" : "still open";
    co_return out;
  }(p, echoPort, &dante));
  EXPECT_EQ(result, "one;two;ended");
  echo.close();
  echoer.join();
}

TEST(Socks5Outbound, TLSThroughStunnel) {
  Nginx nginx;
  Dante dante;
  Pki pki;
  // plain and mutual wrap the same dante in TLS with the same server certificate. mutual is also
  // given the authority's PEM, which makes it ask for a client certificate: nocert has to fail
  // there, and cert, with the client pair from pki, has to pass.
  Stunnel plain(dante.Port, CertPem(pki.server.get()), KeyPem(pki.serverKey.get()));
  Stunnel mutual(dante.Port, CertPem(pki.server.get()), KeyPem(pki.serverKey.get()),
                 pki.CaPem());
  ASSERT_TRUE(nginx.Ready && dante.Ready && plain.Ready && mutual.Ready);
  std::string pin = pinOf(pki.server.get());
  // The hash of a certificate other than the one stunnel is given to present: a well-formed
  // fingerprint, so badpin fails at the comparison and not while the config is read.
  std::string otherPin = pinOf(pki.ca.get());
  Engine e(Sprintf(R"(
proxies:
  - {name: verify, type: socks5, server: 127.0.0.1, port: %d, tls: true}
  - {name: skip, type: socks5, server: 127.0.0.1, port: %d, tls: true, skip-cert-verify: true}
  - {name: pin, type: socks5, server: 127.0.0.1, port: %d, tls: true, fingerprint: "%s"}
  - {name: badpin, type: socks5, server: 127.0.0.1, port: %d, tls: true, fingerprint: "%s"}
  - {name: nocert, type: socks5, server: 127.0.0.1, port: %d, tls: true, skip-cert-verify: true}
  - {name: cert, type: socks5, server: 127.0.0.1, port: %d, tls: true, skip-cert-verify: true,
     certificate: %s, private-key: %s}
rules:
  - MATCH,pin
)",
                   plain.Port, plain.Port, plain.Port, pin, plain.Port, otherPin, mutual.Port,
                   mutual.Port, quoted(CertPem(pki.client.get())),
                   quoted(KeyPem(pki.clientKey.get()))));
  std::string url = Sprintf("http://127.0.0.1:%d/small", nginx.Port);
  EXPECT_EQ(e.Curl(url), "200");
  auto verify = e.Fetch("verify", "127.0.0.1", nginx.Port);
  EXPECT_NE(verify.find("certificate verify failed"), std::string::npos) << verify;
  // rfind from position 0 matches at the start alone, so the error has to open with the address of
  // the proxy server and not with that of nginx.
  EXPECT_EQ(verify.rfind(Sprintf("127.0.0.1:%d connect error: ", plain.Port), 0), 0u) << verify;
  EXPECT_EQ(e.Fetch("skip", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
  // The certificate is the one that verify rejected; a matching fingerprint takes the place of the
  // check against trusted authorities.
  EXPECT_EQ(e.Fetch("pin", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
  auto bad = e.Fetch("badpin", "127.0.0.1", nginx.Port);
  EXPECT_NE(bad.find("certificate fingerprint mismatch"), std::string::npos) << bad;
  // Checked for not succeeding, with no fixed text: in TLS 1.3 a server can refuse a missing
  // client certificate after the client has finished its handshake, so the error may surface at
  // different steps.
  EXPECT_NE(e.Fetch("nocert", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
  EXPECT_EQ(e.Fetch("cert", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
}

TEST(HttpOutbound, TinyproxyAndSquid) {
  Nginx nginx;
  uint16_t denied = FreePort();
  Tinyproxy tiny(nginx.Port);
  Squid squid(nginx.Port, "bob", "builder");
  ASSERT_TRUE(nginx.Ready && tiny.Ready && squid.Ready);
  Engine e(Sprintf(R"(
proxies:
  - {name: tiny, type: http, server: 127.0.0.1, port: %d}
  - {name: squid, type: http, server: 127.0.0.1, port: %d, username: bob, password: builder}
  - {name: squid-wrong, type: http, server: 127.0.0.1, port: %d, username: bob, password: x}
  - {name: squid-none, type: http, server: 127.0.0.1, port: %d}
rules:
  - DOMAIN,localhost,squid
  - MATCH,tiny
)",
                   tiny.Port, squid.Port, squid.Port, squid.Port));
  EXPECT_EQ(e.Curl(Sprintf("http://127.0.0.1:%d/small", nginx.Port)), "200");
  EXPECT_EQ(e.Curl(Sprintf("http://localhost:%d/small", nginx.Port)), "200");
  EXPECT_EQ(e.Fetch("tiny", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
  EXPECT_EQ(e.Fetch("squid", "localhost", nginx.Port), "HTTP/1.1 200 OK");
  EXPECT_EQ(e.Fetch("squid-wrong", "127.0.0.1", nginx.Port), "HTTP need auth");
  EXPECT_EQ(e.Fetch("squid-none", "127.0.0.1", nginx.Port), "HTTP need auth");
  // The credentials are good here, so the 403 is squid's refusal of the port; squid was started
  // with nginx's port, not this one.
  EXPECT_EQ(e.Fetch("squid", "127.0.0.1", denied), "can not connect remote err code: 403");
  // A space would break the request line of a CONNECT, so the name yields the invalid-address
  // error and not a status code from squid.
  EXPECT_EQ(e.Fetch("squid", "bad host", nginx.Port), "address is invalid");
  auto json = e.Proxy("squid")->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("builder"), std::string::npos) << *json;
}

TEST(HttpOutbound, TLSWithSNIThroughStunnel) {
  Nginx nginx;
  Tinyproxy tiny(nginx.Port);
  Pki pki;
  Stunnel tls(tiny.Port, CertPem(pki.server.get()), KeyPem(pki.serverKey.get()));
  ASSERT_TRUE(nginx.Ready && tiny.Ready && tls.Ready);
  // The certificate names "localhost": verified through the sni against a trusted authority.
  Engine e(Sprintf(R"(
proxies:
  - {name: sni, type: http, server: 127.0.0.1, port: %d, tls: true, sni: localhost}
  - {name: nosni, type: http, server: 127.0.0.1, port: %d, tls: true}
rules:
  - MATCH,sni
)",
                   tls.Port, tls.Port));
  ASSERT_TRUE(e.Cfg);
  // The authority is added outside the engine's config and before the first dial, so it is in
  // place when the sni handshake verifies the certificate.
  ASSERT_TRUE(adapter::AddCustomTrustCert(pki.CaPem()));
  EXPECT_EQ(e.Curl(Sprintf("http://127.0.0.1:%d/small", nginx.Port)), "200");
  EXPECT_EQ(e.Fetch("sni", "127.0.0.1", nginx.Port), "HTTP/1.1 200 OK");
  // nosni meets the same certificate with the same authority trusted. The sni is the one setting
  // that differs, so the failure comes from the name being checked.
  auto nosni = e.Fetch("nosni", "127.0.0.1", nginx.Port);
  EXPECT_NE(nosni.find("certificate verify failed"), std::string::npos) << nosni;
  // A failed EXPECT above does not leave the test, so this line still runs and later tests in the
  // process do not inherit the authority.
  adapter::ResetCustomTrustStore();
}

}  // namespace
}  // namespace korvel::testing
