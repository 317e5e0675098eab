#pragma once
// The option record of the "wireguard" proxy type: WireGuard, with the AmneziaWG variant.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

// One peer; the record's own keys describe the first one. "reserved" is a list of byte values or a
// text.
struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  value::Value Reserved;
  std::vector<std::string> AllowedIPs;
  static const structure::Fields<WireGuardPeerOption>& Fields();
};

// The obfuscation variant's junk and header settings ("amnezia-wg-option").
struct AmneziaWGOption {
  int Jc = 0;
  int Jmin = 0;
  int Jmax = 0;
  int S1 = 0;
  int S2 = 0;
  int S3 = 0;
  int S4 = 0;
  std::string H1;
  std::string H2;
  std::string H3;
  std::string H4;
  std::string I1;
  std::string I2;
  std::string I3;
  std::string I4;
  std::string I5;
  std::string J1;
  std::string J2;
  std::string J3;
  int64_t Itime = 0;
  static const structure::Fields<AmneziaWGOption>& Fields();
};

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;
  std::string Name;
  std::string IP;
  std::string IPv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;
  int RefreshServerIPInterval = 0;
  static const structure::Fields<WireGuardOption>& Fields();
};

}  // namespace korvel::outbound
