// The local proxies over TLS: curl through HTTPS proxies (forwarding and CONNECT), SOCKS5 in
// TLS with a client of our own (clean end of stream, half-close), client certificates in
// every mode, and the settings a listener refuses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../common/running.hpp"
#include "common/format.hpp"
#include "common/testing/pki.hpp"
#include "constant/path.hpp"
#include "direct_tunnel.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/server.hpp"
#include "peers.hpp"

namespace korvel::listener {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using net::ip::tcp;
using testing::RunCmd;

// An authority, a server certificate for 127.0.0.1, a client certificate it signed, and a
// client certificate of a stranger's authority; all written to files for curl.
struct Certs {
  testing::KeyPtr caKey = testing::NewKey();
  testing::CertPtr ca = testing::MakeCert(caKey.get(), "tls test authority", nullptr, nullptr,
                                          testing::CertKind::kAuthority);
  testing::KeyPtr serverKey = testing::NewKey();
  testing::CertPtr server =
      testing::MakeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(),
                        testing::CertKind::kServer, "DNS:localhost,IP:127.0.0.1");
  testing::KeyPtr clientKey = testing::NewKey();
  testing::CertPtr client = testing::MakeCert(clientKey.get(), "tls test client", ca.get(),
                                              caKey.get(), testing::CertKind::kClient);
  testing::KeyPtr otherCaKey = testing::NewKey();
  testing::CertPtr otherCa = testing::MakeCert(otherCaKey.get(), "someone else", nullptr, nullptr,
                                               testing::CertKind::kAuthority);
  testing::KeyPtr strangerKey = testing::NewKey();
  testing::CertPtr stranger = testing::MakeCert(strangerKey.get(), "stranger", otherCa.get(),
                                                otherCaKey.get(), testing::CertKind::kClient);
  std::filesystem::path dir = testing::TempDir("korvel-tls");

  Certs() {
    write("ca.pem", testing::CertPem(ca.get()));
    write("server.pem", testing::CertPem(server.get()));
    write("server.key", testing::KeyPem(serverKey.get()));
    write("client.pem", testing::CertPem(client.get()));
    write("client.key", testing::KeyPem(clientKey.get()));
    write("stranger.pem", testing::CertPem(stranger.get()));
    write("stranger.key", testing::KeyPem(strangerKey.get()));
  }
  ~Certs() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write(const char* name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::string file(const char* name) const { return (dir / name).string(); }
};

class TLSListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs();
    // Certificate files are named relative to the home directory, as a configuration does.
    constant::SetHomeDir(certs_->dir.string());
    nginx_ = new testing::Nginx();
    dns_ = new testing::Dnsmasq();
    ctx_ = new testing::RunningContext(2);
    io_ = &ctx_->Io();
    tunnel_ = new testing::DirectTunnel(io_->get_executor());
    InboundSettings s;
    s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
    SetSettings(s);
  }
  static void TearDownTestSuite() {
    ctx_->Stop();
    delete tunnel_;
    delete ctx_;
    delete dns_;
    delete nginx_;
    delete certs_;
  }

  static AuthServer tlsConfig() {
    AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Certificate = "server.pem";                             // a file, from the home directory
    cfg.PrivateKey = testing::KeyPem(certs_->serverKey.get());  // PEM text
    return cfg;
  }
  static ListenerPtr start(Kind kind, AuthServer cfg, UDPAssociationsPtr assoc = nullptr) {
    auto l = NewTCP(kind, Env{io_->get_executor(), tunnel_, {}}, {}, {}, std::move(cfg), assoc);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
  // curl through an HTTPS proxy that it verifies against the test authority.
  static std::string curl(const std::string& proxy, const std::string& extra,
                          const std::string& path = "/small", bool body = false) {
    std::string out = body ? "" : "-o /dev/null -w '%{http_code}'";
    return RunCmd(
        Sprintf("curl -sS --max-time 10 %s -x https://%s --proxy-cacert %s %s "
                "http://127.0.0.1:%d%s 2>/dev/null",
                out, proxy, certs_->file("ca.pem"), extra, nginx_->Port, path));
  }

  // The loopback endpoint a listener of ours serves on.
  static tcp::endpoint endpointOf(const ListenerPtr& l) {
    auto colon = l->Address().rfind(':');
    return {net::ip::make_address("127.0.0.1"),
            static_cast<uint16_t>(std::stoi(l->Address().substr(colon + 1)))};
  }
  // A client of our own that has finished its TLS handshake with the listener, which it
  // verifies against the test authority.
  struct TLSClient {
    explicit TLSClient(const ListenerPtr& l) {
      s.next_layer().connect(endpointOf(l));
      s.handshake(ssl::stream_base::client);
    }
    static ssl::context verifying() {
      ssl::context ctx(ssl::context::tls_client);
      ctx.add_certificate_authority(net::buffer(testing::CertPem(certs_->ca.get())));
      ctx.set_verify_mode(ssl::verify_peer);
      return ctx;
    }
    net::io_context io;
    ssl::context ctx = verifying();
    ssl::stream<tcp::socket> s{io, ctx};
  };

  static inline Certs* certs_ = nullptr;
  static inline testing::Nginx* nginx_ = nullptr;
  static inline testing::Dnsmasq* dns_ = nullptr;
  static inline net::io_context* io_ = nullptr;
  static inline testing::RunningContext* ctx_ = nullptr;
  static inline testing::DirectTunnel* tunnel_ = nullptr;
};

TEST_F(TLSListenerTest, CurlThroughHTTPSProxies) {
  ASSERT_TRUE(nginx_->Ready);
  auto http = start(Kind::kHTTP, tlsConfig());
  auto mixed = start(Kind::kMixed, tlsConfig(), std::make_shared<UDPAssociations>());
  ASSERT_TRUE(http && mixed);
  for (const auto& l : {http, mixed}) {
    SCOPED_TRACE(l->Address());
    EXPECT_EQ(curl(l->Address(), ""), "200");    // forwarded
    EXPECT_EQ(curl(l->Address(), "-p"), "200");  // CONNECT
    EXPECT_EQ(curl(l->Address(), "", "/small", true), std::string(64, 's'));
    // A megabyte each way of forwarding and tunnelling, every byte in order.
    for (const char* mode : {"", "-p"}) {
      std::string big = curl(l->Address(), mode, "/big", true);
      EXPECT_EQ(big.size(), size_t{1} << 20) << mode;
      EXPECT_EQ(big.find_first_not_of('x'), std::string::npos) << mode;
    }
    // A client that speaks plain HTTP to a TLS port gets no answer.
    EXPECT_EQ(RunCmd(Sprintf("curl -s --max-time 5 -o /dev/null -w '%%{http_code}' -x http://%s "
                             "http://127.0.0.1:%d/small",
                             l->Address(), nginx_->Port)),
              "000");
  }
  // Persistent forwarding: two requests on one TLS client connection.
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -o /dev/null -w '%%{http_code} "
                           "%%{num_connects}\\n' -x https://%s --proxy-cacert %s "
                           "http://127.0.0.1:%d/small http://127.0.0.1:%d/small 2>/dev/null",
                           http->Address(), certs_->file("ca.pem"), nginx_->Port, nginx_->Port)),
            "200 1\n200 0\n");
  http->Close();
  mixed->Close();
}

// SOCKS5 inside TLS, by a client of our own (curl speaks no SOCKS over TLS). The origin ends
// the stream after its answer: the client must see all of it, then close_notify (a clean end,
// not a truncation), while its own side is still open.
TEST_F(TLSListenerTest, Socks5InsideTLSEndsCleanly) {
  ASSERT_TRUE(nginx_->Ready);
  auto users = NewAuthStore(NewAuthenticator({{"ann", "secret"}}));
  auto socks = [&] {
    AuthServer cfg = tlsConfig();
    cfg.Store = users;
    return start(Kind::kSocks, cfg, std::make_shared<UDPAssociations>());
  }();
  auto mixed = [&] {
    AuthServer cfg = tlsConfig();
    cfg.Store = users;
    return start(Kind::kMixed, cfg, std::make_shared<UDPAssociations>());
  }();
  ASSERT_TRUE(socks && mixed);
  for (const auto& l : {socks, mixed}) {
    SCOPED_TRACE(l->Address());
    TLSClient client(l);
    auto& s = client.s;

    // Greeting, user/password, CONNECT 127.0.0.1:origin; then the request, all as the
    // client sends them.
    std::string hello = std::string("\x05\x01\x02", 3);
    std::string login = std::string("\x01\x03", 2) + "ann" + "\x06" + "secret";
    uint16_t op = nginx_->Port;
    std::string connect = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                          static_cast<char>(op >> 8) + static_cast<char>(op & 0xff);
    net::write(s, net::buffer(hello));
    uint8_t method[2];
    net::read(s, net::buffer(method));
    EXPECT_EQ(method[1], 0x02);
    net::write(s, net::buffer(login));
    uint8_t status[2];
    net::read(s, net::buffer(status));
    EXPECT_EQ(status[1], 0x00);
    net::write(s, net::buffer(connect));
    uint8_t reply[10];
    net::read(s, net::buffer(reply));
    EXPECT_EQ(reply[1], 0x00);
    std::string req = "GET /big HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    net::write(s, net::buffer(req));
    std::string got;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, net::error::eof) << ec.message();  // close_notify, not stream_truncated
    auto head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(got.size() - head - 4, size_t{1} << 20);
    // Our side is still open: a write after the end of the answer still goes out.
    net::write(s, net::buffer(std::string("tail")), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // A wrong password is refused inside TLS as it is in clear.
  EXPECT_NE(RunCmd(Sprintf("curl -s --max-time 5 -o /dev/null -w '%%{http_code}' -x https://%s "
                           "--proxy-cacert %s -U ann:wrong http://127.0.0.1:%d/small",
                           mixed->Address(), certs_->file("ca.pem"), nginx_->Port)),
            "200");
  socks->Close();
  mixed->Close();
}

// UDP ASSOCIATE over a TLS control connection: the relay beside the listener is plain UDP, and
// the association lives as long as the TLS connection; strangers' datagrams are dropped.
TEST_F(TLSListenerTest, UDPAssociateOverTLSControlConnection) {
  ASSERT_TRUE(dns_->Ready);
  auto assoc = std::make_shared<UDPAssociations>();
  AuthServer cfg = tlsConfig();
  auto tcp = start(Kind::kMixed, cfg, assoc);
  ASSERT_TRUE(tcp);
  cfg.Listen = tcp->Address();
  auto udp = NewUDP(Env{io_->get_executor(), tunnel_, {}}, {}, {}, cfg, assoc);
  ASSERT_TRUE(udp) << udp.error().Text();
  auto port = tcp->Address().substr(tcp->Address().rfind(':') + 1);
  size_t before = tunnel_->UDPPackets();
  int rc = -1;
  std::string out = RunCmd(Sprintf("TLS_CA=%s python3 %s %s %d", certs_->file("ca.pem"),
                                   KORVEL_LISTENER_TEST_DIR "/udp_client.py", port, dns_->Port),
                           &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "10.1.2.3\n");
  EXPECT_EQ(tunnel_->UDPPackets() - before, 1u);
  (*udp)->Close();
  tcp->Close();
}

// An upgrade through an HTTPS proxy: the origin's 101, then the new protocol's bytes both ways
// inside TLS; the client's close_notify reaches the origin as the end of its stream, and the
// origin's end comes back to the client as close_notify.
TEST_F(TLSListenerTest, UpgradeRelaysInsideTLS) {
  // The origin answers the upgrade with 101 and echoes upper-cased: plain blocking calls with
  // time limits, so a proxy that never comes fails the test instead of hanging it.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t originPort = ntohs(sa.sin_port);
  std::atomic<bool> originSawEnd{false};
  std::string originHead;
  std::thread origin([&] {
    pollfd pfd{lfd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1) return;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    struct timeval tv {
      10, 0
    };
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[4096];
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      in.append(b, static_cast<size_t>(n));
    }
    auto end = in.find("\r\n\r\n");
    auto upper = [](std::string t) {
      for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return t;
    };
    auto sendAll = [c](const std::string& t) {
      return ::send(c, t.data(), t.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(t.size());
    };
    if (end != std::string::npos) {
      originHead = in.substr(0, end);
      bool ok = sendAll(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
          "Upgrade: echo\r\n\r\n" +
          upper(in.substr(end + 4)));
      while (ok) {
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) {
          originSawEnd = n == 0;
          break;
        }
        ok = sendAll(upper(std::string(b, static_cast<size_t>(n))));
      }
    }
    ::close(c);
  });

  auto l = start(Kind::kHTTP, tlsConfig());
  ASSERT_TRUE(l);
  TLSClient client(l);
  auto& s = client.s;
  net::write(s, net::buffer(Sprintf("GET http://127.0.0.1:%d/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                    "Connection: Upgrade\r\nUpgrade: echo\r\n\r\nearly",
                                    originPort, originPort)));
  std::string got;
  boost::system::error_code ec;
  net::read_until(s, net::dynamic_buffer(got), "EARLY", ec);
  ASSERT_FALSE(ec) << ec.message() << " " << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got;
  got.clear();
  std::string msg(100000, 'q');
  net::write(s, net::buffer(msg));
  net::read(s, net::dynamic_buffer(got), net::transfer_exactly(msg.size()), ec);
  EXPECT_EQ(got, std::string(msg.size(), 'Q'));
  s.shutdown(ec);  // close_notify out, then the origin's end comes back as close_notify
  EXPECT_TRUE(!ec || ec == net::error::eof) << ec.message();
  origin.join();
  ::close(lfd);
  EXPECT_TRUE(originSawEnd);
  EXPECT_EQ(originHead.rfind("GET /ws HTTP/1.1\r\n", 0), 0u) << originHead;
  l->Close();
}

// A client that connects and never finishes its handshake is dropped once the handshake time
// is up, not held for ever.
TEST_F(TLSListenerTest, SilentClientDroppedAfterHandshakeTime) {
  AuthServer cfg = tlsConfig();
  cfg.TLSHandshakeTimeout = std::chrono::milliseconds(200);
  auto l = start(Kind::kHTTP, cfg);
  ASSERT_TRUE(l);
  net::io_context io;
  tcp::socket s(io);
  s.connect(endpointOf(l));
  // Half a ClientHello record header: the handshake has begun and stalls.
  net::write(s, net::buffer(std::string("\x16\x03\x01", 3)));
  struct timeval tv {
    10, 0
  };  // a listener that never drops it fails the test instead of hanging it
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = std::chrono::steady_clock::now();
  char b[64];
  boost::system::error_code ec;
  while (!ec) s.read_some(net::buffer(b), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  l->Close();
}

TEST_F(TLSListenerTest, ClientCertificatesInEveryMode) {
  ASSERT_TRUE(nginx_->Ready);
  const std::string none;
  const std::string ours = Sprintf("--proxy-cert %s --proxy-key %s", certs_->file("client.pem"),
                                   certs_->file("client.key"));
  const std::string stranger = Sprintf("--proxy-cert %s --proxy-key %s",
                                       certs_->file("stranger.pem"), certs_->file("stranger.key"));
  struct Case {
    std::string type;
    bool withAuthorities;
    bool noneOK, oursOK, strangerOK;
  };
  const Case cases[] = {
      {"", false, true, true, true},   // no client certificates asked
      {"", true, false, true, false},  // authorities alone: require and verify
      {"request", false, true, true, true},
      {"require-any", false, false, true, true},
      {"verify-if-given", true, true, true, false},
      {"require-and-verify", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type=" + c.type + (c.withAuthorities ? " with authorities" : ""));
    AuthServer cfg = tlsConfig();
    cfg.ClientAuthType = c.type;
    if (c.withAuthorities) cfg.ClientAuthCert = "ca.pem";
    auto l = start(Kind::kHTTP, cfg);
    ASSERT_TRUE(l);
    EXPECT_EQ(curl(l->Address(), none) == "200", c.noneOK);
    EXPECT_EQ(curl(l->Address(), ours) == "200", c.oursOK);
    EXPECT_EQ(curl(l->Address(), stranger) == "200", c.strangerOK);
    l->Close();
  }
}

TEST_F(TLSListenerTest, RefusedSettingsNameTheProblem) {
  const std::string key = testing::KeyPem(certs_->serverKey.get());
  const std::string otherKey = testing::KeyPem(certs_->clientKey.get());
  struct Case {
    const char* name;
    std::function<void(AuthServer&)> set;
    const char* message;
  };
  const Case cases[] = {
      {"certificate alone", [](AuthServer& c) { c.PrivateKey.clear(); },
       "certificate and private-key must be given together"},
      {"key alone", [](AuthServer& c) { c.Certificate.clear(); },
       "certificate and private-key must be given together"},
      {"key of another certificate", [&](AuthServer& c) { c.PrivateKey = otherKey; },
       "private-key: does not match the certificate"},
      {"damaged certificate",
       [](AuthServer& c) {
         c.Certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       },
       "certificate:"},
      {"missing file", [](AuthServer& c) { c.Certificate = "nowhere.pem"; }, "certificate: open"},
      {"file outside the home directory", [](AuthServer& c) { c.Certificate = "/etc/hostname"; },
       "not subpath of home directory"},
      {"misspelt client-auth-type",
       [](AuthServer& c) {
         c.ClientAuthType = "require-and-verfy";
         c.ClientAuthCert = "ca.pem";
       },
       "client-auth-type \"require-and-verfy\""},
      {"authorities without any", [](AuthServer& c) { c.ClientAuthType = "verify-if-given"; },
       "client-auth-cert:"},
      {"client auth on a plain listener",
       [](AuthServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
         c.ClientAuthCert = "ca.pem";
       },
       "need a certificate"},
      {"ech key", [](AuthServer& c) { c.EchKey = "AAAA"; }, "ech-key"},
      {"reality with a certificate", [](AuthServer& c) { c.RealityPrivateKey = "k"; },
       "certificate is unavailable in reality"},
      {"reality with client auth",
       [](AuthServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
         c.ClientAuthType = "request";
         c.RealityPrivateKey = "k";
       },
       "client-auth is unavailable in reality"},
      {"reality",
       [](AuthServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
         c.RealityPrivateKey = "k";
       },
       "reality-config"},
  };
  for (const auto& c : cases) {
    AuthServer cfg = tlsConfig();
    cfg.PrivateKey = key;
    c.set(cfg);
    auto l = NewTCP(Kind::kMixed, Env{io_->get_executor(), tunnel_, {}}, {}, {}, cfg, nullptr);
    ASSERT_FALSE(l) << c.name;
    EXPECT_NE(l.error().Text().find(c.message), std::string::npos)
        << c.name << ": " << l.error().Text();
  }
}

}  // namespace
}  // namespace korvel::listener
