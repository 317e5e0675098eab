#pragma once
// The "tailscale" adapter (Tailscale). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/tailscale/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTailscale(const TailscaleOption& o);

}  // namespace korvel::outbound
