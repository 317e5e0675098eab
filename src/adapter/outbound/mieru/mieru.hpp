#pragma once
// The "mieru" adapter (mieru). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/mieru/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewMieru(const MieruOption& o);

}  // namespace korvel::outbound
