#pragma once
// The "vmess" adapter (VMess). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/vmess/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewVmess(const VmessOption& o);

}  // namespace korvel::outbound
