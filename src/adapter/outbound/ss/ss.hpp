#pragma once
// The "ss" adapter (Shadowsocks). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/ss/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewShadowSocks(const ShadowSocksOption& o);

}  // namespace korvel::outbound
