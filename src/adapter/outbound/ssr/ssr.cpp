/*
 * Turns a ShadowSocksROption into an adapter through NewUnsupported. The record's own UDP member
 * goes into the base options, so the setting is not fixed here.
 */
#include "adapter/outbound/ssr/ssr.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewShadowSocksR(const ShadowSocksROption& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port),
                                           AdapterType::ShadowsocksR, o.UDP),
                        o.Basic, "ssr");
}

}  // namespace korvel::outbound
