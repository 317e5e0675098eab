#pragma once
// The servers the plugin tests run against, each started on loopback ports of its own and
// stopped by its destructor: obfs-server, websockify, Debian's v2ray-plugin server,
// kcptun-server, and our own test server (ws_server.py) for what none of them speaks.

#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../listener/peers.hpp"
#include "common/testing/pki.hpp"

namespace korvel::testing {

// A server certificate for "localhost" in files, and its SHA-256 pin.
struct CertFiles {
  CertFiles() : dir(TempDir("korvel-wscert")) {
    std::ofstream(dir / "cert.pem") << CertPem(pki.server.get());
    std::ofstream(dir / "key.pem") << KeyPem(pki.serverKey.get());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(pki.server.get(), EVP_sha256(), md, &n);
    static const char* kHex = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
      Pin += kHex[md[i] >> 4];
      Pin += kHex[md[i] & 15];
    }
  }
  ~CertFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Cert() const { return (dir / "cert.pem").string(); }
  std::string Key() const { return (dir / "key.pem").string(); }
  Pki pki;
  std::filesystem::path dir;
  std::string Pin;
};

// obfs-server in front of `origin`.
struct ObfsServer {
  ObfsServer(const std::string& mode, uint16_t origin) : Port(FreePort()) {
    proc = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/obfs-server", "-s", "127.0.0.1", "-p", std::to_string(Port), "--obfs", mode, "-r",
        "127.0.0.1:" + std::to_string(origin)});
    Ready = WaitTCP(Port);
  }
  uint16_t Port;
  bool Ready = false;
  std::unique_ptr<Process> proc;
};

// websockify in front of `origin`; with certificates it speaks TLS only.
struct Websockify {
  Websockify(uint16_t origin, const CertFiles* tls = nullptr) : Port(FreePort()) {
    std::vector<std::string> argv{"/usr/bin/websockify"};
    if (tls) {
      argv.insert(argv.end(), {"--cert", tls->Cert(), "--key", tls->Key(), "--ssl-only"});
    }
    argv.insert(argv.end(),
                {"127.0.0.1:" + std::to_string(Port), "127.0.0.1:" + std::to_string(origin)});
    proc = std::make_unique<Process>(argv);
    Ready = WaitTCP(Port);
  }
  uint16_t Port;
  bool Ready = false;
  std::unique_ptr<Process> proc;
};

// Debian's v2ray-plugin server: Mux.Cool on every websocket, forwarded to `origin`.
struct V2rayServer {
  V2rayServer(uint16_t origin, const CertFiles* tls = nullptr) : Port(FreePort()) {
    std::vector<std::string> argv{"/usr/bin/ss-v2ray-plugin",
                                  "-server",
                                  "-localAddr",
                                  "127.0.0.1",
                                  "-localPort",
                                  std::to_string(Port),
                                  "-remoteAddr",
                                  "127.0.0.1",
                                  "-remotePort",
                                  std::to_string(origin),
                                  "-path",
                                  "/v2",
                                  "-loglevel",
                                  "none"};
    if (tls)
      argv.insert(argv.end(),
                  {"-tls", "-host", "localhost", "-cert", tls->Cert(), "-key", tls->Key()});
    proc = std::make_unique<Process>(argv);
    Ready = WaitTCP(Port);
  }
  uint16_t Port;
  bool Ready = false;
  std::unique_ptr<Process> proc;
};

// True once something is bound to 127.0.0.1:port over UDP.
inline bool WaitUDP(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line)) {
      if (line.find(want) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll, do not spin
  }
  return false;
}

// kcptun-server in front of `origin`, with the test key and the given flags.
struct KcptunServer {
  KcptunServer(uint16_t origin, std::vector<std::string> flags) : Port(FreePort(true)) {
    std::vector<std::string> argv{"/usr/bin/kcptun-server",
                                  "-l",
                                  "127.0.0.1:" + std::to_string(Port),
                                  "-t",
                                  "127.0.0.1:" + std::to_string(origin),
                                  "--key",
                                  "korvel test key",
                                  "--quiet"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc = std::make_unique<Process>(argv);
    Ready = WaitUDP(Port);
  }
  uint16_t Port;
  bool Ready = false;
  std::unique_ptr<Process> proc;
};

// Our test server for what no packaged server speaks: the plain HTTP upgrade and gost's smux
// over a websocket (ws_server.py, written from the published texts).
struct OurServer {
  OurServer(const std::string& mode, const std::string& banner = {}) : Port(FreePort()) {
    std::vector<std::string> argv{"/usr/bin/python3", KORVEL_PLUGIN_TEST_DIR "/ws_server.py",
                                  std::to_string(Port), mode};
    if (!banner.empty()) argv.insert(argv.end(), {"--banner", banner});
    proc = std::make_unique<Process>(argv);
    Ready = WaitTCP(Port);
  }
  uint16_t Port;
  bool Ready = false;
  std::unique_ptr<Process> proc;
};

}  // namespace korvel::testing
