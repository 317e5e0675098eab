#pragma once
// The option records every proxy entry shares:
//   BasicOption     the dialing keys each protocol record embeds ("tfo", "mptcp",
//                   "interface-name", "routing-mark", "ip-version", "dialer-proxy") and the
//                   three values a caller of ParseProxy hands over (never read from the map);
//   TLSCertOption   the certificate keys of the TLS-based records ("skip-cert-verify",
//                   "fingerprint", "certificate", "private-key"), embedded in them;
//   SingMuxOption   the "smux" map that wraps an adapter in stream multiplexing.
// Each protocol's own record lives in its folder (ss/option.hpp, socks5/option.hpp, ...) and
// can be included alone; the key tables (Fields) are defined in option.cpp files, so
// including a record does not pull in the option decoder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/structure/ordered_map.hpp"
#include "common/value/value.hpp"

namespace korvel::structure {
template <typename T>
class Fields;
}  // namespace korvel::structure

namespace korvel::constant {
class Tunnel;
}

namespace korvel::outbound {

class Dialer;
using DialerPtr = std::shared_ptr<Dialer>;

struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  // Read without regard to case; see DNSPrefer.
  std::string IPVersion;
  // Name of the proxy or group this proxy dials its server through.
  std::string DialerProxy;

  // From the caller, not the map: a dialer that replaces every other way out, the tunnel
  // whose proxy table "dialer-proxy" is looked up in (at each dial), and the provider the
  // proxy came from.
  DialerPtr DialerForAPI;
  constant::Tunnel* TunnelForAPI = nullptr;
  std::string ProviderName;

  static const structure::Fields<BasicOption>& Fields();
};

// "ip-version" as the dialer's preference: 0 dual, 1 IPv4 only, 2 IPv6 only, 3 prefer IPv4,
// 4 prefer IPv6. Any text other than "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer" (in any
// case) is dual stack.
int DNSPrefer(std::string_view ipVersion);

struct TLSCertOption {
  bool SkipCertVerify = false;
  // SHA-256 digest of the server's certificate (hex, colons allowed); when set, the server
  // is accepted by this pin instead of by the trust store.
  std::string Fingerprint;
  // A client certificate and its key: PEM text, or a file path that passes the safe-path
  // check.
  std::string Certificate;
  std::string PrivateKey;
  static const structure::Fields<TLSCertOption>& Fields();
};

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static const structure::Fields<BrutalOption>& Fields();
};

struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  // Only streams are multiplexed; datagrams go through the inner adapter as they are.
  bool OnlyTCP = false;
  std::optional<BrutalOption> BrutalOpts;
  static const structure::Fields<SingMuxOption>& Fields();
};

}  // namespace korvel::outbound
