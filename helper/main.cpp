// The helper service: a local HTTP API that starts, stops and replaces the core and runs the
// OpenVPN client, on 127.0.0.1:47890.
//
//   helper [--listen ADDRESS:PORT]
//
// --listen serves on another loopback address or port (port 0 picks a free one); the bound
// port is printed as "listening on ADDRESS:PORT" on standard output.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "api.hpp"
#include "build_settings.hpp"
#include "core_launcher.hpp"
#include "http_server.hpp"
#include "openvpn_runner.hpp"
#include "process.hpp"
#include "service_host.hpp"
#include "signature.hpp"

namespace {

using namespace korvel;
using namespace korvel::helper;

// Parses "ADDRESS:PORT" ("[::1]:PORT" for IPv6); only loopback addresses are served.
Status parseListen(std::string_view text, ServerOptions& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("--listen wants ADDRESS:PORT");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port(text.substr(colon + 1));
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || !addr.is_loopback()) return Fail("--listen wants a loopback address");
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return Fail("--listen: bad port");
  out.Address = host;
  out.Port = static_cast<uint16_t>(p);
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view value;
    if (a == "--listen" && i + 1 < argc) {
      value = argv[++i];
    } else if (a.starts_with("--listen=")) {
      value = a.substr(9);
    } else {
      std::fprintf(stderr, "usage: %s [--listen ADDRESS:PORT]\n", argv[0]);
      return 2;
    }
    if (auto s = parseListen(value, options); !s) {
      std::fprintf(stderr, "%s\n", s.error().what());
      return 2;
    }
  }

  BuildSettings build = GetBuildSettings();
  LauncherSettings launcher;
  launcher.HelperDir = ExecutableDir();
  launcher.BuiltinDigest = build.BuiltinDigest;
  if (!build.ReplacePublicKey.empty()) {
    auto key = ParseEd25519PublicKey(build.ReplacePublicKey);
    if (!key) {
      std::fprintf(stderr, "replace key: %s\n", key.error().what());
      return 1;
    }
    launcher.ReplaceKey = *key;
  }
  OpenVpnSettings openvpn;
  openvpn.HelperDir = launcher.HelperDir;

  auto log = std::make_shared<LogBuffer>();
  auto core = std::make_shared<CoreLauncher>(launcher, log);
  auto vpn = std::make_shared<OpenVpnRunner>(openvpn, log);
  Api api(core, vpn, log);

  auto host = MakeServiceHost();
  Status s = host->Run(kServiceName, [&]() -> Status {
    return Serve(options, api, [&](uint16_t port) {
      std::printf("listening on %s:%u\n", options.Address.c_str(), static_cast<unsigned>(port));
      std::fflush(stdout);
    });
  });
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }
  return 0;
}
