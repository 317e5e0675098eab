#pragma once
// The option records of the proxy types that need no server: "direct" and "dns" (a name
// and the dialing keys), "reject" (its name; the dialing keys are read and unused) and
// "rematch" (a name and at least one of its two targets).

#include <optional>
#include <string>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

struct DirectOption {
  BasicOption Basic;
  std::string Name;
  static const structure::Fields<DirectOption>& Fields();
};
using DnsOption = DirectOption;
using RejectOption = DirectOption;

struct RematchOption {
  BasicOption Basic;
  std::string Name;
  std::optional<std::string> TargetRematchName;
  std::optional<std::string> TargetSubRule;
  static const structure::Fields<RematchOption>& Fields();
};

}  // namespace korvel::outbound
