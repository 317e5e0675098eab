/*
 * Hands the name, server address, UDP flag and dialing options to NewUnsupported; the password,
 * TLS and idle-session settings are not used here.
 */
#include "adapter/outbound/anytls/anytls.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewAnyTLS(const AnyTLSOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::AnyTLS, o.UDP),
      o.Basic, "anytls");
}

}  // namespace korvel::outbound
