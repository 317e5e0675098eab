#pragma once
// The "trusttunnel" adapter (TrustTunnel). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/trusttunnel/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTrustTunnel(const TrustTunnelOption& o);

}  // namespace korvel::outbound
