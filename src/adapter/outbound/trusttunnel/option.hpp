#pragma once
// The option record of the "trusttunnel" proxy type: TrustTunnel.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

struct TrustTunnelOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  std::optional<ECHOptions> ECHOpts;
  std::string ClientFingerprint;
  TLSCertOption TLSOpts;
  bool UDP = false;
  bool HealthCheck = false;
  bool QUIC = false;
  std::string CongestionController;
  int Cwnd = 0;
  std::string BBRProfile;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static const structure::Fields<TrustTunnelOption>& Fields();
};

}  // namespace korvel::outbound
