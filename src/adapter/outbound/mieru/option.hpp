#pragma once
// The option record of the "mieru" proxy type: mieru.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string Username;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  static const structure::Fields<MieruOption>& Fields();
};

}  // namespace korvel::outbound
