#pragma once
// The "tuic" adapter (TUIC). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/tuic/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTuic(const TuicOption& o);

}  // namespace korvel::outbound
