#pragma once
// The "hysteria" adapter (Hysteria). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/hysteria/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewHysteria(const HysteriaOption& o);

}  // namespace korvel::outbound
