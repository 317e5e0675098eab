/*
 * Turns a MieruOption into an adapter without a client, taking the UDP flag from the
 * configuration.
 */
#include "adapter/outbound/mieru/mieru.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewMieru(const MieruOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Mieru, o.UDP),
      o.Basic, "mieru");
}

}  // namespace korvel::outbound
