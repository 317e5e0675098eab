#pragma once
// The option record of the "hysteria" proxy type: Hysteria.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;
  std::string AuthStr;
  std::string Obfs;
  std::string SNI;
  std::optional<ECHOptions> ECHOpts;
  TLSCertOption TLSOpts;
  std::vector<std::string> ALPN;
  int RecvWindowConn = 0;
  int RecvWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;
  static const structure::Fields<HysteriaOption>& Fields();
};

}  // namespace korvel::outbound
