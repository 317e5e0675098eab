#pragma once
// The layer around adapters built from configuration or provider payloads. Closing it, or
// dropping the last reference to it, closes the inner adapter exactly once (logged at debug
// level as "Closing outdated proxy [name]"); every later Close returns that first result.
// Each connection it hands out holds a reference to it, so an adapter that a configuration
// reload replaced stays usable until its last connection ends.
//
// Thread-safe; every other operation is forwarded to the inner adapter.

#include "constant/adapter.hpp"

namespace korvel::adapter {

constant::ProxyAdapterPtr NewAutoCloseProxyAdapter(constant::ProxyAdapterPtr inner);

}  // namespace korvel::adapter
