#pragma once
// The option record of the "snell" proxy type: Snell.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PSK;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  value::Value ObfsOpts;
  std::string ClientFingerprint;
  static const structure::Fields<SnellOption>& Fields();
};

}  // namespace korvel::outbound
