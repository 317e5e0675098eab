#pragma once
// Upstream proxies for the outbound tests, each in a temporary directory on loopback, stopped
// and removed by its destructor: microsocks, dante, squid (optionally with basic auth),
// tinyproxy, stunnel in front of another port, and ss-server. Readiness is polled with a
// deadline.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../listener/peers.hpp"
#include "common/format.hpp"

namespace korvel::testing {

class Upstream {
 public:
  uint16_t Port = 0;
  bool Ready = false;
  ~Upstream() {
    // Forking servers (dante) serve connections in children of the process we started.
    if (proc_ && proc_->Pid() > 0) RunCmd(Sprintf("pkill -TERM -P %d", proc_->Pid()));
    proc_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& Dir() const { return dir_; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }

 protected:
  void start(std::vector<std::string> argv, bool udpPort = false) {
    proc_ = std::make_unique<Process>(std::move(argv));
    Ready = WaitTCP(Port);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
};

class Microsocks : public Upstream {
 public:
  Microsocks(std::string user = "", std::string pass = "") {
    Port = FreePort();
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                  std::to_string(Port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    start(argv);
  }
};

// dante: CONNECT and UDP for loopback clients; connections to `blockPort` are refused by a
// "socks block" rule (reply 2).
class Dante : public Upstream {
 public:
  explicit Dante(uint16_t blockPort = 0) {
    dir_ = TempDir("korvel-dante");
    Port = FreePort(true);
    std::ofstream c(dir_ / "danted.conf");
    c << "logoutput: " << (dir_ / "danted.log").string() << "\n"
      << "internal: 127.0.0.1 port = " << Port << "\nexternal: 127.0.0.1\n"
      << "clientmethod: none\nsocksmethod: none\n"
      << "user.privileged: root\nuser.unprivileged: nobody\n"
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    if (blockPort != 0) {
      c << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 port = " << blockPort << " }\n";
    }
    c << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate "
         "udpreply }\n";
    c.close();
    start({"/usr/sbin/danted", "-f", (dir_ / "danted.conf").string(), "-N", "1", "-p",
           (dir_ / "danted.pid").string()});
  }
};

// squid; with a user, basic authentication is required. CONNECT is allowed only to
// `connectPort`; any other port is denied (403).
class Squid : public Upstream {
 public:
  Squid(uint16_t connectPort, std::string user = "", std::string pass = "") {
    dir_ = TempDir("korvel-squid");
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    Port = FreePort();
    std::ofstream c(dir_ / "squid.conf");
    c << "http_port 127.0.0.1:" << Port << "\n"
      << "acl okports port " << connectPort << "\n"
      << "http_access deny CONNECT !okports\n";
    if (!user.empty()) {
      RunCmd(Sprintf("printf '%%s:%%s\\n' '%s' \"$(openssl passwd -apr1 '%s')\" > %s/passwd", user,
                     pass, dir_.string()));
      c << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (dir_ / "passwd").string()
        << "\nacl authed proxy_auth REQUIRED\nhttp_access deny !authed\n";
    }
    c << "acl localnet src 127.0.0.0/8\nhttp_access allow localnet\nhttp_access deny all\n"
      << "cache deny all\ncache_mem 8 MB\naccess_log none\ncache_store_log none\n"
      << "cache_log " << (dir_ / "cache.log").string() << "\n"
      << "pid_filename " << (dir_ / "squid.pid").string() << "\n"
      << "coredump_dir " << dir_.string() << "\ncache_effective_user proxy\n"
      << "shutdown_lifetime 0 seconds\nvia off\n";
    c.close();
    RunCmd("chown -R proxy " + dir_.string());
    start({"/usr/sbin/squid", "-N", "-f", (dir_ / "squid.conf").string()});
  }
};

class Tinyproxy : public Upstream {
 public:
  explicit Tinyproxy(uint16_t connectPort) {
    dir_ = TempDir("korvel-tinyproxy");
    Port = FreePort();
    std::ofstream c(dir_ / "tinyproxy.conf");
    c << "Port " << Port << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Critical\n"
      << "Allow 127.0.0.1\nConnectPort " << connectPort << "\nDisableViaHeader Yes\n"
      << "PidFile \"" << (dir_ / "tp.pid").string() << "\"\n";
    c.close();
    start({"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
  }
};

// stunnel serving TLS on Port in front of 127.0.0.1:target, with the given server
// certificate and key (PEM); with `clientCA` set, clients must show a certificate it signed.
class Stunnel : public Upstream {
 public:
  Stunnel(uint16_t target, const std::string& certPem, const std::string& keyPem,
          const std::string& clientCA = "") {
    dir_ = TempDir("korvel-stunnel");
    Port = FreePort();
    std::ofstream(dir_ / "cert.pem") << certPem;
    std::ofstream(dir_ / "key.pem") << keyPem;
    std::ofstream c(dir_ / "stunnel.conf");
    c << "foreground = yes\npid =\noutput = " << (dir_ / "stunnel.log").string() << "\n"
      << "[t]\naccept = 127.0.0.1:" << Port << "\nconnect = 127.0.0.1:" << target << "\n"
      << "cert = " << (dir_ / "cert.pem").string() << "\nkey = " << (dir_ / "key.pem").string()
      << "\n";
    if (!clientCA.empty()) {
      std::ofstream(dir_ / "ca.pem") << clientCA;
      c << "CAfile = " << (dir_ / "ca.pem").string() << "\nverifyChain = yes\nrequireCert = yes\n";
    }
    c.close();
    start({"/usr/bin/stunnel4", (dir_ / "stunnel.conf").string()});
  }
};

// ss-server with one method and password; `udp` adds -u.
class SsServer : public Upstream {
 public:
  SsServer(const std::string& method, const std::string& password, bool udp = false,
           std::vector<std::string> extra = {}) {
    Port = FreePort(true);
    std::vector<std::string> argv{"/usr/bin/ss-server", "-s",     "127.0.0.1",
                                  "-p",                 std::to_string(Port),
                                  "-k",                 password,
                                  "-m",                 method,
                                  "-t",                 "60"};
    if (udp) argv.push_back("-u");
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(argv);
  }
};

}  // namespace korvel::testing
