#pragma once
// The "ssr" adapter (ShadowsocksR). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/ssr/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewShadowSocksR(const ShadowSocksROption& o);

}  // namespace korvel::outbound
