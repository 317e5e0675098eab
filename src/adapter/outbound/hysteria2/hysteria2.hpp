#pragma once
// The "hysteria2" adapter (Hysteria 2). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/hysteria2/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewHysteria2(const Hysteria2Option& o);

}  // namespace korvel::outbound
