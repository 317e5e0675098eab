#pragma once
// The "ssh" adapter (SSH). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/ssh/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewSsh(const SshOption& o);

}  // namespace korvel::outbound
