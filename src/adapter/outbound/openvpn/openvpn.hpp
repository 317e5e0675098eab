#pragma once
// The "openvpn" adapter (OpenVPN). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/openvpn/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewOpenVPN(const OpenVPNOption& o);

}  // namespace korvel::outbound
