// A configuration document parsed and applied to the engine's real tunnel: curl through the
// fixed and named ports is routed by the rules (DIRECT, REJECT), and applying the same
// document again keeps the listening socket and an open download.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/format.hpp"
#include "common/testing/pki.hpp"
#include "constant/path.hpp"
#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "listener/registry.hpp"
#include "../common/running.hpp"
#include "peers.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

namespace net = boost::asio;
using testing::RunCmd;

TEST(ApplyConfig, RoutesByRulesAndKeepsUnchangedListeners) {
  testing::Nginx nginx(32 << 20);
  ASSERT_TRUE(nginx.Ready);
  testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};

  uint16_t mixed = testing::FreePort(true);
  uint16_t named = testing::FreePort(true);
  std::string doc = Sprintf(R"(
mixed-port: %d
log-level: warning
find-process-mode: off
listeners:
  - {name: private-in, type: mixed, listen: 127.0.0.1, port: %d,
     users: [{username: carol, password: s3cret}]}
rules:
  - DOMAIN,blocked.test,REJECT
  - DOMAIN-SUFFIX,ads.test,REJECT
  - MATCH,DIRECT
)",
                            mixed, named);
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApplyConfig(*cfg, true, env);
  EXPECT_EQ(listener::GetPorts().MixedPort, mixed);

  auto curl = [&](const std::string& args, const std::string& host) {
    return RunCmd(
        Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' %s "
                "http://%s:%d/small 2>/dev/null",
                args, host, nginx.Port));
  };
  std::string m = Sprintf("127.0.0.1:%d", mixed);
  EXPECT_EQ(curl("--socks5-hostname " + m, "localhost"), "200");
  EXPECT_EQ(curl("-x http://" + m, "127.0.0.1"), "200");
  EXPECT_EQ(curl("-p -x http://" + m, "localhost"), "200");
  // REJECT answers with an immediately closed connection: curl gets no HTTP status.
  EXPECT_EQ(curl("--socks5-hostname " + m, "blocked.test"), "000");
  EXPECT_EQ(curl("-p -x http://" + m, "www.ads.test"), "000");
  std::string n = Sprintf("127.0.0.1:%d", named);
  EXPECT_EQ(curl("--socks5-hostname " + n + " --proxy-user carol:s3cret", "localhost"), "200");
  EXPECT_EQ(curl("--socks5-hostname " + n + " --proxy-user carol:wrong", "localhost"), "000");

  // Apply the same document again in the middle of a download.
  unsigned long inode = testing::ListenInode(mixed);
  unsigned long namedInode = testing::ListenInode(named);
  ASSERT_NE(inode, 0u);
  net::io_context cio;
  net::ip::tcp::socket c(cio);
  c.connect({net::ip::make_address("127.0.0.1"), mixed});
  struct timeval tv {
    20, 0
  };  // a stalled relay fails the test instead of hanging it
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = Sprintf("GET http://127.0.0.1:%d/big HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                            nginx.Port, nginx.Port);
  net::write(c, net::buffer(req));
  std::vector<char> buf(1 << 16);
  size_t got = net::read(c, net::buffer(buf));
  auto again = config::Parse(doc);
  ASSERT_TRUE(again);
  ApplyConfig(*again, true, env);
  EXPECT_EQ(testing::ListenInode(mixed), inode);
  EXPECT_EQ(testing::ListenInode(named), namedInode);
  boost::system::error_code ec;
  while (!ec) got += c.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_GT(got, size_t{32} << 20);

  // Stopping the proxies closes the fixed ports; the named entry belongs to the configuration
  // and keeps serving.
  StopListeners();
  EXPECT_EQ(testing::ListenInode(mixed), 0u);
  EXPECT_EQ(testing::ListenInode(named), namedInode);
  EXPECT_EQ(curl("--socks5-hostname " + n + " --proxy-user carol:s3cret", "localhost"), "200");
  Shutdown();
  EXPECT_EQ(testing::ListenInode(named), 0u);
  ctx.Stop();
}

// A "dns" outbound chosen by the rules answers DNS inside the engine: a SOCKS5 UDP client's
// query and a query over a CONNECT stream (length-prefixed) are answered SERVFAIL (no DNS
// section: nothing resolves) with their own ids, while other traffic goes DIRECT.
TEST(ApplyConfig, DnsOutboundAnswersQueriesTheRulesSendIt) {
  testing::Nginx nginx(1 << 20);
  ASSERT_TRUE(nginx.Ready);
  testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};
  uint16_t mixed = testing::FreePort(true);
  std::string doc = Sprintf(R"(
mixed-port: %d
log-level: warning
find-process-mode: off
proxies:
  - {name: answer-here, type: dns}
rules:
  - DST-PORT,53,answer-here
  - MATCH,DIRECT
)",
                            mixed);
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApplyConfig(*cfg, true, env);

  // Port 53 on loopback: nothing listens there, the outbound answers.
  std::string out = RunCmd(Sprintf("PRINT_RCODE=1 python3 %s %d 53 2>&1",
                                   KORVEL_LISTENER_TEST_DIR "/udp_client.py", mixed));
  EXPECT_EQ(out, "rcode=2\n");

  net::io_context cio;
  net::ip::tcp::socket c(cio);
  c.connect({net::ip::make_address("127.0.0.1"), mixed});
  struct timeval tv {
    10, 0
  };
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string connect = "CONNECT 127.0.0.1:53 HTTP/1.1\r\nHost: 127.0.0.1:53\r\n\r\n";
  net::write(c, net::buffer(connect));
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && net::read(c, net::buffer(&ch, 1)) == 1) {
    head.push_back(ch);
  }
  ASSERT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  // id 0x3344, one question for test.korvel A IN, with its length prefix.
  static const char kQuery[] =
      "\x33\x44\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x04test\x06korvel\x00\x00\x01\x00\x01";
  std::string q(kQuery, sizeof kQuery - 1);
  std::string framed = std::string(1, '\0') + std::string(1, char(q.size())) + q;
  net::write(c, net::buffer(framed));
  unsigned char len[2];
  ASSERT_EQ(net::read(c, net::buffer(len, 2)), 2u);
  std::vector<unsigned char> answer(size_t(len[0]) << 8 | len[1]);
  ASSERT_EQ(net::read(c, net::buffer(answer)), answer.size());
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[0], 0x33);
  EXPECT_EQ(answer[1], 0x44);
  EXPECT_EQ(answer[3] & 0x0f, 2);     // SERVFAIL
  EXPECT_NE(answer[2] & 0x80, 0);     // a reply

  // Everything else still goes DIRECT.
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' "
                           "--socks5-hostname 127.0.0.1:%d http://127.0.0.1:%d/small",
                           mixed, nginx.Port)),
            "200");
  Shutdown();
  ctx.Stop();
}

// TLS listener entries as a document gives them: certificate files named from the home
// directory, client certificates required and verified, a REALITY entry refused (its port
// stays closed) while the others run; curl through the real tunnel.
TEST(ApplyConfig, TLSListenerEntries) {
  testing::Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  auto home = testing::TempDir("korvel-apply-tls");
  testing::KeyPtr caKey = testing::NewKey();
  auto ca = testing::MakeCert(caKey.get(), "apply authority", nullptr, nullptr,
                              testing::CertKind::kAuthority);
  testing::KeyPtr key = testing::NewKey();
  auto cert = testing::MakeCert(key.get(), "127.0.0.1", ca.get(), caKey.get(),
                                testing::CertKind::kServer, "IP:127.0.0.1");
  testing::KeyPtr clientKey = testing::NewKey();
  auto client = testing::MakeCert(clientKey.get(), "apply client", ca.get(), caKey.get(),
                                  testing::CertKind::kClient);
  auto put = [&](const char* name, const std::string& text) {
    std::ofstream(home / name, std::ios::binary) << text;
    return (home / name).string();
  };
  std::string caFile = put("ca.pem", testing::CertPem(ca.get()));
  put("server.pem", testing::CertPem(cert.get()));
  put("server.key", testing::KeyPem(key.get()));
  std::string clientFile = put("client.pem", testing::CertPem(client.get()));
  std::string clientKeyFile = put("client.key", testing::KeyPem(clientKey.get()));
  constant::SetHomeDir(home.string());

  testing::RunningContext ctx;
  tunnel::TunnelImpl t(ctx.Executor());
  listener::Env env{ctx.Executor(), &t, {}};
  uint16_t tlsPort = testing::FreePort(true);
  uint16_t realityPort = testing::FreePort(true);
  std::string doc = Sprintf(R"(
log-level: warning
find-process-mode: off
listeners:
  - {name: tls-in, type: mixed, listen: 127.0.0.1, port: %d, certificate: server.pem,
     private-key: server.key, client-auth-type: require-and-verify, client-auth-cert: ca.pem}
  - {name: reality-in, type: socks, listen: 127.0.0.1, port: %d,
     reality-config: {dest: "example.org:443", private-key: abc}}
rules:
  - DOMAIN,blocked.test,REJECT
  - MATCH,DIRECT
)",
                            tlsPort, realityPort);
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApplyConfig(*cfg, true, env);
  EXPECT_NE(testing::ListenInode(tlsPort), 0u);
  EXPECT_EQ(testing::ListenInode(realityPort), 0u);

  auto curl = [&](const std::string& args, const std::string& host) {
    return RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' -x "
                          "https://127.0.0.1:%d --proxy-cacert %s %s http://%s:%d/small "
                          "2>/dev/null",
                          tlsPort, caFile, args, host, nginx.Port));
  };
  std::string mine = Sprintf("--proxy-cert %s --proxy-key %s", clientFile, clientKeyFile);
  EXPECT_EQ(curl(mine, "127.0.0.1"), "200");
  EXPECT_EQ(curl("-p " + mine, "localhost"), "200");
  EXPECT_EQ(curl("", "127.0.0.1"), "000");  // no client certificate
  EXPECT_EQ(curl(mine, "blocked.test"), "502");

  // The same document again keeps the listener; a renewed certificate file restarts it with
  // the new certificate (under a new authority here, so curl tells the two apart).
  unsigned long inode = testing::ListenInode(tlsPort);
  ApplyConfig(*config::Parse(doc), true, env);
  EXPECT_EQ(testing::ListenInode(tlsPort), inode);
  testing::KeyPtr newCaKey = testing::NewKey();
  auto newCa = testing::MakeCert(newCaKey.get(), "renewed authority", nullptr, nullptr,
                                 testing::CertKind::kAuthority);
  testing::KeyPtr newKey = testing::NewKey();
  auto renewed = testing::MakeCert(newKey.get(), "127.0.0.1", newCa.get(), newCaKey.get(),
                                   testing::CertKind::kServer, "IP:127.0.0.1");
  put("server.pem", testing::CertPem(renewed.get()));
  put("server.key", testing::KeyPem(newKey.get()));
  std::string newCaFile = put("new-ca.pem", testing::CertPem(newCa.get()));
  ApplyConfig(*config::Parse(doc), true, env);
  EXPECT_NE(testing::ListenInode(tlsPort), inode);
  EXPECT_EQ(curl(mine, "127.0.0.1"), "000");  // the old authority no longer vouches for it
  EXPECT_EQ(RunCmd(Sprintf("curl -sS --max-time 10 -o /dev/null -w '%%{http_code}' -x "
                           "https://127.0.0.1:%d --proxy-cacert %s %s http://127.0.0.1:%d/small "
                           "2>/dev/null",
                           tlsPort, newCaFile, mine, nginx.Port)),
            "200");

  Shutdown();
  ctx.Stop();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace korvel::executor
