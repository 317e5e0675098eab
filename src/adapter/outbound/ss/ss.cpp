#include "adapter/outbound/ss/ss.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewShadowSocks(const ShadowSocksOption& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port),
                                           AdapterType::Shadowsocks, o.UDP),
                        o.Basic, "ss");
}

}  // namespace korvel::outbound
