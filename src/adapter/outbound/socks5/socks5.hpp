#pragma once
// The "socks5" adapter (SOCKS5 (optionally inside TLS)). This build has no client for it: the
// adapter is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/socks5/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewSocks5(const Socks5Option& o);

}  // namespace korvel::outbound
