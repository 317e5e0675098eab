#pragma once
// The "masque" adapter (MASQUE). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/masque/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewMasque(const MasqueOption& o);

}  // namespace korvel::outbound
