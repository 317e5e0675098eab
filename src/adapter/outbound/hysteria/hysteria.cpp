/*
 * Turns a HysteriaOption into an adapter without a client. UDP is passed as true because the
 * record has no key for it.
 */
#include "adapter/outbound/hysteria/hysteria.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewHysteria(const HysteriaOption& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port),
                                           AdapterType::Hysteria, true),
                        o.Basic, "hysteria");
}

}  // namespace korvel::outbound
