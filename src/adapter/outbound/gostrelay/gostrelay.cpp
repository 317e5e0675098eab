/*
 * Turns a parsed option record into an adapter that keeps its name, server address and UDP flag
 * but carries no traffic.
 */
#include "adapter/outbound/gostrelay/gostrelay.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewGostRelay(const GostRelayOption& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port),
                                           AdapterType::GostRelay, o.UDP),
                        o.Basic, "gost-relay");
}

}  // namespace korvel::outbound
