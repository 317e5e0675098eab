#pragma once
// The "gost-relay" adapter (GOST relay). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/gostrelay/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewGostRelay(const GostRelayOption& o);

}  // namespace korvel::outbound
