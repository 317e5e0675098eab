#pragma once
// The option record of the "openvpn" proxy type: OpenVPN.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct OpenVPNOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  structure::OrderedMap<std::string, std::string> PeerInfo;
  int Ping = 0;
  int PingRestart = 0;
  int HandshakeTimeout = 0;
  int MTU = 0;
  bool UDP = false;
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;
  static const structure::Fields<OpenVPNOption>& Fields();
};

}  // namespace korvel::outbound
