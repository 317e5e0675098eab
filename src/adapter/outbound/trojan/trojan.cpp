/*
 * Turns a Trojan option record into an adapter, joining Server and Port into one address and
 * taking UDP support from the record.
 */
#include "adapter/outbound/trojan/trojan.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTrojan(const TrojanOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Trojan, o.UDP),
      o.Basic, "trojan");
}

}  // namespace korvel::outbound
