/*
 * Builds the VMess adapter from its record, handing Basic both to the base options and to
 * NewUnsupported itself.
 */
#include "adapter/outbound/vmess/vmess.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewVmess(const VmessOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Vmess, o.UDP),
      o.Basic, "vmess");
}

}  // namespace korvel::outbound
