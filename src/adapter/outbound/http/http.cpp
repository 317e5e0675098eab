#include "adapter/outbound/http/http.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewHttp(const HttpOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Http, false),
      o.Basic, "http");
}

}  // namespace korvel::outbound
