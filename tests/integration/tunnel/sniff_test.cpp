// Protocol sniffing with real clients: curl's TLS and HTTP requests through the mixed port to
// address-only destinations and through a tunnels forwarder, the rules deciding by the name
// the sniffer read; QUIC through a UDP forwarder (the published client Initial, and
// ngtcp2's gtlsclient fetching from gtlsserver); a server-first origin on a sniffed port.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../common/running.hpp"
#include "../listener/peers.hpp"
#include "common/format.hpp"
#include "component/sniffer/testdata.hpp"
#include "config/parse.hpp"
#include "executor/executor.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

using testing::RunCmd;

// nginx with a self-signed certificate: HTTPS on TLSPort, HTTP on HTTPPort, both on
// 127.0.0.1 only (127.0.0.2 refuses, which tells a dial by address from a dial by name).
class Origins {
 public:
  // Writes the certificate, the served files and the nginx configuration, then starts nginx and
  // waits for both ports. A constructor cannot use ASSERT, so the outcome is left in Ready, which
  // SetUp checks before each test.
  Origins() : dir_(testing::TempDir("korvel-sniff")) {
    // The certificate names only localhost. The curl helper passes -k, so sni.test and web.test
    // need no certificate of their own; the QUIC server below uses the same key pair.
    RunCmd(Sprintf("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-keyout %s/key.pem -out %s/cert.pem -days 2 -subj /CN=localhost "
                   "-addext subjectAltName=DNS:localhost 2>/dev/null",
                   dir_.string(), dir_.string()));
    // The ports are chosen before nginx starts because they are written into its configuration and
    // into the documents the tests apply.
    TLSPort = testing::FreePort();
    HTTPPort = testing::FreePort();
    {
      std::ofstream small(dir_ / "small");
      small << std::string(64, 's');
      std::ofstream big(dir_ / "big", std::ios::binary);
      // 8 MiB, which at the 2M per second limit used below takes about four seconds: long enough
      // to look at the connection while it is open.
      big << std::string(8 << 20, 'b');
      // The document root of gtlsserver in the last test; nginx serves the directory above it.
      std::filesystem::create_directories(dir_ / "htdocs");
      std::ofstream idx(dir_ / "htdocs" / "index.html");
      idx << "hello over quic\n";
    }
    std::ofstream conf(dir_ / "nginx.conf");
    std::string d = dir_.string();
    // Without a daemon or a master process, nginx stays the very process that was spawned, so
    // ending that one ends the server. The pid, log and temporary paths all lie in the test
    // directory, so no system directory has to be writable.
    conf << "daemon off; master_process off; worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off;\n"
         << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server { listen 127.0.0.1:" << TLSPort << " ssl; root " << d << ";\n"
         << "    ssl_certificate " << d << "/cert.pem; ssl_certificate_key " << d
         << "/key.pem; }\n"
         << "  server { listen 127.0.0.1:" << HTTPPort << "; root " << d << ";\n"
         << "    location = /echo-host { default_type text/plain; return 200 $http_host; } }\n"
         << "}\n";
    // The stream lives until the constructor ends, so it has to be closed here; otherwise nginx
    // could read a file whose last part is still in the buffer.
    conf.close();
    // The -e option covers the time before the configuration is read, when nginx would otherwise
    // open its built-in error log path.
    nginx_ = std::make_unique<testing::Process>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    Ready = testing::WaitTCP(TLSPort) && testing::WaitTCP(HTTPPort);
  }
  ~Origins() {
    // nginx is stopped before its directory is removed, as it still has files open there and could
    // create new ones. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    nginx_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& Dir() const { return dir_; }
  uint16_t TLSPort = 0, HTTPPort = 0;
  bool Ready = false;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testing::Process> nginx_;
};

// The origins start once for the suite, while each test has its own context, tunnel and ports. A
// test first sets udpTarget_ or serverFirstPort_ if it needs them, then calls apply(), which
// writes them into the document, and only then sends traffic.
class SniffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origins_ = new Origins(); }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(origins_->Ready);
    mixed_ = testing::FreePort(true);
    forward_ = testing::FreePort(true);
    udp_ = testing::FreePort(true);
  }
  void TearDown() override {
    // Shutdown comes first, while the context can still run the work that closing causes; both
    // happen before the members are destroyed.
    Shutdown();
    ctx_.Stop();
  }

  // Applies a document with the mixed port, the forwarders, the hosts and the rules below
  // and the sniffer section given.
  void apply(const std::string& sniffer, const std::string& extra = {}) {
    std::string doc = Sprintf(
        "log-level: debug\nfind-process-mode: off\nmixed-port: %d\n"
        "hosts: {sni.test: 127.0.0.1, web.test: 127.0.0.1, forced.test: 127.0.0.2, example.com: 127.0.0.1}\n"
        "tunnels:\n  - tcp,127.0.0.1:%d,127.0.0.1:%d\n  - udp,127.0.0.1:%d,127.0.0.2:%d\n"
        "rules:\n  - DOMAIN,sni.test,DIRECT\n  - DOMAIN,web.test,DIRECT\n"
        "  - DOMAIN,example.com,DIRECT\n  - DOMAIN,localhost,DIRECT\n"
        "  - DST-PORT,%d,DIRECT\n  - MATCH,REJECT\n"
        "sniffer:\n%s\n%s",
        mixed_, forward_, origins_->TLSPort, udp_, udpTarget_, serverFirstPort_, sniffer, extra);
    auto cfg = config::Parse(doc);
    // ASSERT leaves only this function; the test that called apply() runs on, with the failure
    // already recorded.
    ASSERT_TRUE(cfg) << cfg.error().Text() << "\n" << doc;
    ApplyConfig(*cfg, true, env_);
  }
  // Returns the HTTP status as text; curl prints 000 when no response came, which is how a
  // rejected or refused connection shows up.
  std::string curl(const std::string& args) {
    return RunCmd("curl -sk --max-time 5 -o /dev/null -w '%{http_code}' " + args +
                  " 2>/dev/null");
  }
  // With --socks5 curl resolves the name itself and gives the proxy only an address. The cases
  // that should send a name to the proxy use --socks5-hostname instead.
  std::string socks() const { return Sprintf("--socks5 127.0.0.1:%d", mixed_); }

  static Origins* origins_;
  testing::RunningContext ctx_;
  // Declared after ctx_ and before env_ because members are initialised in order: t_ takes the
  // context's executor, and env_ takes the address of t_. Destruction runs the other way round.
  tunnel::TunnelImpl t_{ctx_.Executor()};
  listener::Env env_{ctx_.Executor(), &t_, {}};
  // The port 1 default keeps the DST-PORT rule valid but without effect in tests that have no
  // server-first origin.
  uint16_t mixed_ = 0, forward_ = 0, udp_ = 0, udpTarget_ = 0, serverFirstPort_ = 1;
};
Origins* SniffTest::origins_ = nullptr;

TEST_F(SniffTest, CurlThroughTheMixedPortIsRoutedByTheNameItSent) {
  const uint16_t tls = origins_->TLSPort, http = origins_->HTTPPort;
  const std::string https = Sprintf("%s https://sni.test:%d/small --resolve sni.test:%d:", socks(),
                                    tls, tls);
  const std::string ports = Sprintf("  sniff: {TLS: {ports: [%d]}, HTTP: {ports: [%d]}}\n", tls, http);
  struct Case {
    const char* name;
    std::string sniffer;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"sniffer off", "  enable: false\n" + ports, https + "127.0.0.1", "000"},
      {"TLS, override off", "  enable: true\n  override-destination: false\n" + ports,
       https + "127.0.0.1", "200"},
      // Without override the address asked for is dialled: 127.0.0.2 refuses.
      {"TLS, override off, address refuses",
       "  enable: true\n  override-destination: false\n" + ports, https + "127.0.0.2", "000"},
      // With override the name is dialled (the hosts table gives 127.0.0.1).
      {"TLS, override on", "  enable: true\n" + ports, https + "127.0.0.2", "200"},
      {"HTTP Host",
       "  enable: true\n" + ports,
       Sprintf("%s http://web.test:%d/echo-host --resolve web.test:%d:127.0.0.1", socks(), http,
               http),
       "200"},
      {"port not sniffed", "  enable: true\n  sniff: {TLS: {ports: [1]}}\n", https + "127.0.0.1",
       "000"},
      {"old sniffing list", Sprintf("  enable: true\n  sniffing: [tls]\n  port-whitelist: [%d]\n", tls),
       https + "127.0.0.1", "200"},
      {"skip-domain", "  enable: true\n  skip-domain: [sni.test]\n" + ports, https + "127.0.0.1",
       "000"},
      {"skip-dst-address", "  enable: true\n  skip-dst-address: [127.0.0.0/8]\n" + ports,
       https + "127.0.0.1", "000"},
      {"skip-src-address", "  enable: true\n  skip-src-address: [127.0.0.1/32]\n" + ports,
       https + "127.0.0.1", "000"},
      // A name the client resolved through the proxy is only sniffed when forced.
      {"named, not forced", "  enable: true\n" + ports,
       Sprintf("--socks5-hostname 127.0.0.1:%d https://sni.test:%d/small --connect-to "
               "sni.test:%d:forced.test:%d",
               mixed_, tls, tls, tls),
       "000"},
      {"named, forced", "  enable: true\n  force-domain: [+.forced.test]\n" + ports,
       Sprintf("--socks5-hostname 127.0.0.1:%d https://sni.test:%d/small --connect-to "
               "sni.test:%d:forced.test:%d",
               mixed_, tls, tls, tls),
       "200"},
  };
  for (const auto& c : cases) {
    // The whole document is applied again for each case on the same ports and tunnel, so a setting
    // left over from the case before would show up as a wrong answer.
    apply(c.sniffer);
    EXPECT_EQ(curl(c.args), c.want) << c.name;
  }
}

TEST_F(SniffTest, ForwarderConnectionsAreSniffedAndShowTheirName) {
  const uint16_t tls = origins_->TLSPort;
  // Override is off, so the name only decides the rule and the connection still goes to the
  // forwarder's own target.
  apply(Sprintf("  enable: true\n  override-destination: false\n  sniff: {TLS: {ports: [%d]}}\n",
                tls));
  // The forwarder's target is an address: the rule matches by the name in the hello.
  EXPECT_EQ(curl(Sprintf("https://sni.test:%d/small --resolve sni.test:%d:127.0.0.1", forward_,
                         forward_)),
            "200");
  // While a download runs, the connection lists the name it sent.
  std::thread slow([&] {
    curl(Sprintf("%s --limit-rate 2M https://sni.test:%d/big --resolve sni.test:%d:127.0.0.1",
                 socks(), tls, tls));
  });
  bool seen = false;
  // Looks for up to 300 times 10 ms, about three seconds, which is less than the limited download
  // needs.
  for (int i = 0; i < 300 && !seen; ++i) {
    seen = t_.Manager().SnapshotJSON().find("\"sniffHost\":\"sni.test\"") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  // Cutting the connection ends curl early, so the join does not wait for the rest of the file.
  t_.Manager().CloseAllConnections();
  slow.join();
  // Switched off at run time, the same request is no longer recognised.
  t_.SetSniffing(false);
  EXPECT_FALSE(t_.IsSniffing());
  // The configuration still has the sniffer enabled; only the run-time switch differs. The rules
  // are left with an address and a port that none of them lists, so the request that gave 200
  // above is rejected.
  EXPECT_EQ(curl(Sprintf("https://sni.test:%d/small --resolve sni.test:%d:127.0.0.1", forward_,
                         forward_)),
            "000");
  t_.SetSniffing(true);
  EXPECT_TRUE(t_.IsSniffing());
}

// A SOCKS5 CONNECT to 127.0.0.1:port from a raw client; the socket, connected, or -1.
int socksConnect(uint16_t proxy, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(proxy);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  // SOCKS5 greeting: version 5, one method offered, method 0 for no authentication. The server
  // picks a method in two bytes.
  uint8_t hello[] = {5, 1, 0};
  // Version 5, CONNECT, a reserved zero, address type 1 for IPv4, the four address bytes and the
  // port with its high byte first: 8080 is sent as 31, 144.
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  uint8_t buf[16];
  if (::write(fd, hello, 3) != 3 || ::read(fd, buf, 2) != 2) return -1;
  // An IPv4 reply has ten bytes: four of header, four of address, two of port; the second byte is
  // 0 on success. Reading no more than these leaves the origin's greeting in the socket for
  // greeting().
  if (::write(fd, req, sizeof req) != sizeof req || ::read(fd, buf, 10) != 10 || buf[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An origin that greets first, as SSH and SMTP servers do.
class Greeter {
 public:
  Greeter() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for Port.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    Port = ntohs(sa.sin_port);
    // Started last, when the socket is listening and Port is set. The loop ends when accept fails,
    // which the destructor brings about.
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!::write(c, "220 ready\r\n", 11);
        ::close(c);
      }
    });
  }
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes an accept that is still blocked, which on Linux close alone need
    // not do; without it this join could wait for ever.
    th_.join();
  }
  uint16_t Port = 0;

 private:
  int fd_;
  std::thread th_;
};

// The greeting within ms, or "".
std::string greeting(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives "", and so does a connection closed without data, since read then returns 0.
  if (::poll(&p, 1, ms) <= 0) return "";
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(SniffTest, ServerFirstOriginsOnASniffedPortStillWork) {
  Greeter g;
  // A server that speaks first leaves the sniffer no client data to read a name from, so the
  // DST-PORT rule has to let this connection through.
  serverFirstPort_ = g.Port;
  apply(Sprintf("  enable: true\n  sniff: {TLS: {ports: [%d]}}\n", g.Port));
  // Subscribed before the first connection so that the log events of all four are there to be
  // counted at the end.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  // Each of the first three waits out the sniffer's second, then gets its greeting.
  std::vector<int> fds;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    // All three are opened before any greeting is read, so their waits overlap and the test takes
    // about one second instead of three.
    fds.push_back(socksConnect(mixed_, g.Port));
    ASSERT_GE(fds.back(), 0);
  }
  for (int fd : fds) {
    EXPECT_EQ(greeting(fd, 3000), "220 ready\r\n");
    ::close(fd);
  }
  // Shows that the sniffer did hold the connections back: an origin that greets at once would
  // otherwise answer in a few milliseconds. The bound is a little under a second to allow for
  // timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // Then the destination is skipped: no wait.
  int fd = socksConnect(mixed_, g.Port);
  ASSERT_GE(fd, 0);
  // Half a second is shorter than the sniffer's wait, so the greeting arrives in time only if this
  // connection was not held.
  EXPECT_EQ(greeting(fd, 500), "220 ready\r\n");
  ::close(fd);
  int errors = 0, skipped = 0;
  // Takes the events already queued and stops at the first empty result, so it does not block.
  while (auto ev = sub.value()->TryReceive()) {
    if (ev->Payload.find("may not have any sent data, Consider adding skip") != std::string::npos) ++errors;
    if (ev->Payload.find("due to multiple failures") != std::string::npos) ++skipped;
  }
  log::UnSubscribe(*sub);
  // One event for each of the three connections that waited in vain, then a single skip event for
  // the fourth.
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(skipped, 1);
}

// A UDP server on 127.0.0.1 that counts what reaches it.
class UdpSink {
 public:
  UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    Port = ntohs(sa.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  // The size of the next datagram within ms, or 0.
  size_t Next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    // Larger than the QUIC Initial sent below; recv would cut a longer datagram to this size, and
    // the size comparison would then be wrong.
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  uint16_t Port = 0;

 private:
  int fd_;
};

// Sends one datagram from a fresh socket, so each call reaches the forwarder from a source port
// chosen by the kernel; no reply is read.
void sendTo(uint16_t port, const uint8_t* data, size_t n) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
}

TEST_F(SniffTest, QuicInitialThroughAForwarderIsSentToTheNameItCarries) {
  UdpSink sink;
  // Set before apply(), which writes it into the forwarder's line of the document.
  udpTarget_ = sink.Port;  // the forwarder's target is 127.0.0.2, where nothing listens
  apply(Sprintf("  enable: true\n  sniff: {QUIC: {ports: [%d]}}\n", sink.Port));
  // A reference to the array keeps its type, so sizeof below gives the packet's full length and
  // not that of a pointer.
  const auto& pkt = sniffer::testdata::kRfc9001ClientInitial;
  sendTo(udp_, pkt, sizeof pkt);
  EXPECT_EQ(sink.Next(3000), sizeof pkt);
}

TEST_F(SniffTest, GtlsclientFetchesFromGtlsserverThroughASniffedForwarder) {
  udpTarget_ = testing::FreePort(true);
  const auto dir = origins_->Dir();
  testing::Process server({"/usr/sbin/gtlsserver", "-q", "-d", (dir / "htdocs").string(),
                           "127.0.0.1", std::to_string(udpTarget_), (dir / "key.pem").string(),
                           (dir / "cert.pem").string()});
  apply(Sprintf("  enable: true\n  sniff: {QUIC: {ports: [%d]}}\n", udpTarget_));
  auto dl = dir / "download";
  std::filesystem::remove_all(dl);
  std::filesystem::create_directories(dl);
  // The server needs a moment to bind: the client retries its Initial meanwhile.
  RunCmd(Sprintf("timeout 15 gtlsclient -q --download=%s --exit-on-all-streams-close "
                 "--handshake-timeout=10s localhost %d https://localhost/index.html 2>&1",
                 dl.string(), udp_));
  // If the fetch failed there is no file to open, the body stays empty and the comparison fails.
  std::ifstream got(dl / "index.html");
  std::string body((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "hello over quic\n");
  // UDP has no close of its own, so the test expects the flow to be listed still, with its name,
  // after the client has exited.
  EXPECT_NE(t_.Manager().SnapshotJSON().find("\"sniffHost\":\"localhost\""), std::string::npos);
}

}  // namespace
}  // namespace korvel::executor
