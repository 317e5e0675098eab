/*
 * Builds the VLESS adapter; the record's UDP flag, false when the key is absent, goes into the
 * base options.
 */
#include "adapter/outbound/vless/vless.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewVless(const VlessOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Vless, o.UDP),
      o.Basic, "vless");
}

}  // namespace korvel::outbound
