#include "adapter/outbound/socks5/socks5.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewSocks5(const Socks5Option& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Socks5, o.UDP),
      o.Basic, "socks5");
}

}  // namespace korvel::outbound
