#pragma once
// The option record of the "gost-relay" proxy type: GOST relay.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct GostRelayOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  TLSCertOption TLSOpts;
  std::string ClientFingerprint;
  static const structure::Fields<GostRelayOption>& Fields();
};

}  // namespace korvel::outbound
