#pragma once
// The option record of the "tailscale" proxy type: Tailscale.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct TailscaleOption {
  BasicOption Basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLanAccess;
  static const structure::Fields<TailscaleOption>& Fields();
};

}  // namespace korvel::outbound
