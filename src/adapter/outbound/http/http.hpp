#pragma once
// The "http" adapter (HTTP CONNECT (optionally inside TLS)). This build has no client for it: the
// adapter is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/http/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewHttp(const HttpOption& o);

}  // namespace korvel::outbound
