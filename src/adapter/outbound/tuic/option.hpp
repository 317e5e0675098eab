#pragma once
// The option record of the "tuic" proxy type: TUIC.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string IP;
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRTT = false;
  int RequestTimeout = 0;
  std::string UDPRelayMode;
  std::string CongestionController;
  bool DisableSNI = false;
  int MaxUDPRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int Cwnd = 0;
  std::string BBRProfile;
  TLSCertOption TLSOpts;
  int RecvWindowConn = 0;
  int RecvWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  std::optional<ECHOptions> ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  static const structure::Fields<TuicOption>& Fields();
};

}  // namespace korvel::outbound
