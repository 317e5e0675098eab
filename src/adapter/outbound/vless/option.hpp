#pragma once
// The option record of the "vless" proxy type: VLESS.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<HTTPOptions> HTTPOpts;
  std::optional<HTTP2Options> HTTP2Opts;
  std::optional<GrpcOptions> GrpcOpts;
  std::optional<WSOptions> WSOpts;
  std::optional<XHTTPOptions> XHTTPOpts;
  structure::OrderedMap<std::string, std::string> WSHeaders;
  TLSCertOption TLSOpts;
  std::string Servername;
  std::string ClientFingerprint;
  static const structure::Fields<VlessOption>& Fields();
};

}  // namespace korvel::outbound
