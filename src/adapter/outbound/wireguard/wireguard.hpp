#pragma once
// The "wireguard" adapter (WireGuard, with the AmneziaWG variant). This build has no client for it:
// the adapter is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/wireguard/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewWireGuard(const WireGuardOption& o);

}  // namespace korvel::outbound
