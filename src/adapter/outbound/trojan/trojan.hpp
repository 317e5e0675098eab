#pragma once
// The "trojan" adapter (Trojan). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/trojan/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTrojan(const TrojanOption& o);

}  // namespace korvel::outbound
