#pragma once
// The option record of the "hysteria2" proxy type: Hysteria 2.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/transport_option.hpp"

namespace korvel::outbound {

// Where to find the server through a rendezvous service ("realm-opts").
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> StunServers;
  std::string SNI;
  TLSCertOption TLSOpts;
  std::vector<std::string> ALPN;
  static const structure::Fields<Hysteria2RealmOption>& Fields();
};

struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string SNI;
  std::optional<ECHOptions> ECHOpts;
  TLSCertOption TLSOpts;
  std::vector<std::string> ALPN;
  int Cwnd = 0;
  std::string BBRProfile;
  int UDPMTU = 0;
  std::optional<Hysteria2RealmOption> RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  static const structure::Fields<Hysteria2Option>& Fields();
};

}  // namespace korvel::outbound
