#pragma once
// The option record of the "masque" proxy type: MASQUE.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string IP;
  std::string IPv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  int HandshakeTimeout = 0;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int Cwnd = 0;
  std::string BBRProfile;
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;
  static const structure::Fields<MasqueOption>& Fields();
};

}  // namespace korvel::outbound
