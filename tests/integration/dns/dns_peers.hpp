#pragma once
// DNS peers for the integration tests, each in a temporary directory on loopback ports of
// its own, stopped and removed by its destructor: dnsmasq (plain DNS, DHCP), unbound (plain,
// DNS over TLS, DNS over HTTPS, also without TLS) and kresd (plain, TLS, HTTP/2), with
// certificates made at test time.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../listener/peers.hpp"
#include "common/testing/pki.hpp"

namespace korvel::testing {

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool WaitUntil(const std::function<bool()>& p,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p();
}

// A server certificate for "dns.korvel.test" (and 127.0.0.1 when withIP) signed by an
// authority of its own, as PEM files in dir.
struct ServerCert {
  KeyPtr caKey = NewKey();
  CertPtr ca =
      MakeCert(caKey.get(), "korvel dns test authority", nullptr, nullptr, CertKind::kAuthority);
  KeyPtr key = NewKey();
  CertPtr cert;
  std::filesystem::path CertFile, KeyFile;
  ServerCert(const std::filesystem::path& dir, bool withIP = true) {
    cert = MakeCert(key.get(), "dns.korvel.test", ca.get(), caKey.get(), CertKind::kServer,
                    withIP ? "DNS:dns.korvel.test,IP:127.0.0.1" : "DNS:dns.korvel.test");
    CertFile = dir / "cert.pem";
    KeyFile = dir / "key.pem";
    WriteFile(CertFile, CertPem(cert.get()));
    WriteFile(KeyFile, KeyPem(key.get()));
  }
  std::string CaPem() const { return CertPem(ca.get()); }
};

inline bool acceptsTCP(uint16_t port) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A peer program with a temporary directory of its own: stopped, then the directory removed.
class PeerDir {
 public:
  explicit PeerDir(const std::string& tag) : dir_(TempDir(tag)) {}
  ~PeerDir() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PeerDir(const PeerDir&) = delete;
  PeerDir& operator=(const PeerDir&) = delete;

 protected:
  // Starts the program from the arguments (and configuration) that make() prepares, with ports
  // of its own, until every port of ports() takes connections. A port found free can be taken
  // by another program before the peer binds it (tests run side by side); the peer then exits
  // and is started again with new ports.
  bool startReady(const std::function<std::vector<std::string>()>& make,
                  const std::function<std::vector<uint16_t>()>& ports) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      proc_ = std::make_unique<Process>(make());
      auto want = ports();
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < end && !proc_->Exited()) {
        bool all = true;
        for (auto p : want) all = all && acceptsTCP(p);
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      proc_.reset();
    }
    return false;
  }
  std::filesystem::path dir_;

 private:
  std::unique_ptr<Process> proc_;
};

// dnsmasq on 127.0.0.1:Port answering `--address=/domain/ip` entries and the hosts file
// lines given; queries are logged to LogFile.
class DnsmasqServer : public PeerDir {
 public:
  explicit DnsmasqServer(std::vector<std::string> addresses,
                         std::vector<std::string> hostLines = {},
                         std::vector<std::string> extra = {})
      : PeerDir("korvel-dnsmasq") {
    LogFile = dir_ / "queries.log";
    std::string hosts;
    for (const auto& l : hostLines) hosts += l + "\n";
    WriteFile(dir_ / "hosts", hosts);
    Ready = startReady(
        [&] {
          Port = FreePort(true);
          std::vector<std::string> argv{"/usr/sbin/dnsmasq",
                                        "--keep-in-foreground",
                                        "--no-resolv",
                                        "--no-hosts",
                                        "--conf-file=/dev/null",
                                        "--listen-address=127.0.0.1",
                                        "--bind-interfaces",
                                        "--port=" + std::to_string(Port),
                                        "--pid-file=",
                                        "--user=root",
                                        "--local-ttl=60",
                                        "--log-queries",
                                        "--log-facility=" + LogFile.string(),
                                        "--addn-hosts=" + (dir_ / "hosts").string()};
          for (const auto& a : addresses) argv.push_back("--address=" + a);
          for (const auto& e : extra) argv.push_back(e);
          return argv;
        },
        [&] { return std::vector<uint16_t>{Port}; });
  }
  // How many queries for the name dnsmasq has logged ("query[A] name from ...").
  int QueriesFor(const std::string& name, const std::string& type = "A") const {
    std::string log = ReadFile(LogFile);
    std::string needle = "query[" + type + "] " + name + " from";
    int n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }
  uint16_t Port = 0;
  bool Ready = false;
  std::filesystem::path LogFile;
};

struct UnboundOptions {
  bool NoTLSForHTTP = false;           // http-notls-downstream
  int TCPIdleMs = 0;                   // tcp-idle-timeout (0: unbound's default)
  std::vector<std::string> LocalData;  // "name. TTL IN A addr"
  bool WithIPInCert = true;
};

// unbound with a static local zone on a plain port, a DNS over TLS port and a DNS over HTTPS
// port (plain HTTP/2 with NoTLSForHTTP).
class Unbound : public PeerDir {
 public:
  explicit Unbound(UnboundOptions o) : PeerDir("korvel-unbound"), cert(dir_, o.WithIPInCert) {
    Ready = startReady(
        [&] {
          Port = FreePort(true);
          TLSPort = FreePort();
          HTTPSPort = FreePort();
          std::ostringstream c;
          c << "server:\n"
            << "  interface: 127.0.0.1@" << Port << "\n"
            << "  interface: 127.0.0.1@" << TLSPort << "\n"
            << "  interface: 127.0.0.1@" << HTTPSPort << "\n"
            << "  tls-port: " << TLSPort << "\n"
            << "  https-port: " << HTTPSPort << "\n"
            << "  tls-service-key: \"" << cert.KeyFile.string() << "\"\n"
            << "  tls-service-pem: \"" << cert.CertFile.string() << "\"\n"
            << "  http-notls-downstream: " << (o.NoTLSForHTTP ? "yes" : "no") << "\n"
            << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
            << "  directory: \"" << dir_.string() << "\"\n"
            << "  pidfile: \"" << (dir_ / "unbound.pid").string() << "\"\n"
            << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  num-threads: 1\n"
            << "  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n";
          if (o.TCPIdleMs > 0) c << "  tcp-idle-timeout: " << o.TCPIdleMs << "\n";
          c << "  local-zone: \"korvel.lan.\" static\n";
          for (const auto& d : o.LocalData) c << "  local-data: \"" << d << "\"\n";
          c << "remote-control:\n  control-enable: no\n";
          WriteFile(dir_ / "unbound.conf", c.str());
          return std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c",
                                          (dir_ / "unbound.conf").string()};
        },
        [&] {
          return std::vector<uint16_t>{Port, TLSPort, HTTPSPort};
        });
  }
  ServerCert cert;
  uint16_t Port = 0, TLSPort = 0, HTTPSPort = 0;
  bool Ready = false;
};

// kresd with hints (name -> address) on a plain port, a DNS over TLS port and an HTTP/2 DNS
// over HTTPS port.
class Kresd : public PeerDir {
 public:
  explicit Kresd(std::vector<std::pair<std::string, std::string>> hints)
      : PeerDir("korvel-kresd"), cert(dir_) {
    std::filesystem::create_directories(dir_ / "run");
    Ready = startReady(
        [&] {
          Port = FreePort(true);
          TLSPort = FreePort();
          DoHPort = FreePort();
          std::ostringstream c;
          c << "net.listen('127.0.0.1', " << Port << ", { kind = 'dns' })\n"
            << "net.listen('127.0.0.1', " << TLSPort << ", { kind = 'tls' })\n"
            << "net.listen('127.0.0.1', " << DoHPort << ", { kind = 'doh2' })\n"
            << "net.tls('" << cert.CertFile.string() << "', '" << cert.KeyFile.string() << "')\n"
            << "modules = { 'hints > iterate' }\n";
          for (const auto& [name, ip] : hints) c << "hints['" << name << "'] = '" << ip << "'\n";
          c << "cache.size = 10 * MB\n";
          WriteFile(dir_ / "kresd.conf", c.str());
          return std::vector<std::string>{
              "/usr/sbin/kresd",      "-n", "-q", "-c", (dir_ / "kresd.conf").string(),
              (dir_ / "run").string()};
        },
        [&] {
          return std::vector<uint16_t>{Port, TLSPort, DoHPort};
        });
  }
  ServerCert cert;
  uint16_t Port = 0, TLSPort = 0, DoHPort = 0;
  bool Ready = false;
};

}  // namespace korvel::testing
