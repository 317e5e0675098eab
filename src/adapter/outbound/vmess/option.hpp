#pragma once
// The option record of the "vmess" proxy type: VMess.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  TLSCertOption TLSOpts;
  std::string Servername;
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<TLSMirrorOptions> TLSMirrorOpts;
  std::optional<MekyaOptions> MekyaOpts;
  std::optional<MKCPOptions> MKCPOpts;
  std::optional<HTTPOptions> HTTPOpts;
  std::optional<HTTP2Options> HTTP2Opts;
  std::optional<GrpcOptions> GrpcOpts;
  std::optional<WSOptions> WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  static const structure::Fields<VmessOption>& Fields();
};

}  // namespace korvel::outbound
