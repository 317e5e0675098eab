#pragma once
// Registers the protocol proxy types ("socks5", "http", "ss") with the proxy factory
// registry. Called once by RegisterBuiltinFactories.

namespace korvel::config {

void RegisterOutboundTypes();

}  // namespace korvel::config
