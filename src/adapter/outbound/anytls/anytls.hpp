#pragma once
// The "anytls" adapter (AnyTLS). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/anytls/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewAnyTLS(const AnyTLSOption& o);

}  // namespace korvel::outbound
