/*
 * Builds the TUIC adapter from its option record.
 */
#include "adapter/outbound/tuic/tuic.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTuic(const TuicOption& o) {
  // UDP is passed as a constant true because TuicOption has no such member.
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Tuic, true),
      o.Basic, "tuic");
}

}  // namespace korvel::outbound
