#pragma once
// The option record of the "anytls" proxy type: AnyTLS.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  std::optional<ECHOptions> ECHOpts;
  std::string ClientFingerprint;
  TLSCertOption TLSOpts;
  bool UDP = false;
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
  static const structure::Fields<AnyTLSOption>& Fields();
};

}  // namespace korvel::outbound
