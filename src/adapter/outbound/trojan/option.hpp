#pragma once
// The option record of the "trojan" proxy type: Trojan.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

// Shadowsocks AEAD inside the Trojan stream ("ss-opts").
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static const structure::Fields<TrojanSSOption>& Fields();
};

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  TLSCertOption TLSOpts;
  bool UDP = false;
  std::string Network;
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<GrpcOptions> GrpcOpts;
  std::optional<WSOptions> WSOpts;
  std::optional<TrojanSSOption> SSOpts;
  std::string ClientFingerprint;
  static const structure::Fields<TrojanOption>& Fields();
};

}  // namespace korvel::outbound
