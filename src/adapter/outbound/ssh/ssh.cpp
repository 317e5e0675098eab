/*
 * Turns an SshOption into an adapter through NewUnsupported, passing a fixed false where the ssr
 * adapter passes its UDP member.
 */
#include "adapter/outbound/ssh/ssh.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewSsh(const SshOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Ssh, false),
      o.Basic, "ssh");
}

}  // namespace korvel::outbound
