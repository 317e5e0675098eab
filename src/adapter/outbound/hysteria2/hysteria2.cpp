/*
 * Turns a Hysteria2Option into an adapter without a client. UDP is fixed to true, as the record
 * has no key for it.
 */
#include "adapter/outbound/hysteria2/hysteria2.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewHysteria2(const Hysteria2Option& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port),
                                           AdapterType::Hysteria2, true),
                        o.Basic, "hysteria2");
}

}  // namespace korvel::outbound
