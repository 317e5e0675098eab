/*
 * Turns a MasqueOption into an adapter without a client, taking the UDP flag from the
 * configuration.
 */
#include "adapter/outbound/masque/masque.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewMasque(const MasqueOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Masque, o.UDP),
      o.Basic, "masque");
}

}  // namespace korvel::outbound
