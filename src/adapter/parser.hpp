#pragma once
// ParseProxy: one proxy map (a "proxies" entry of the configuration, or one proxy of a
// provider's content or of converted share links) to a ready Proxy. "type" picks the
// protocol (outbound/all_types.cpp), the option decoder fills the protocol's record (keys
// with underscores read as hyphens, weak typing), the protocol builds the adapter, an
// enabled "smux" map wraps it, and the result is closed once when its last user lets go
// (NewAutoCloseProxyAdapter) and carries the delay history (NewProxy).
//
// Errors: "missing type", "unsupport proxy type: <type>", the decoder's messages (for
// example "'' has unset fields: port"), the protocol's own. Callers add where the map was:
// the configuration "proxy <index>: ", providers "proxy <index> error: ".
//
// Reentrant; the map is only read. Building an adapter of a protocol without a client in
// this build logs a warning (see adapter/outbound/protocol.hpp).

#include <string>

#include "common/error.hpp"
#include "common/value/value.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {
class Dialer;
}
namespace korvel::constant {
class Tunnel;
}

namespace korvel::adapter {

// The caller's values of the proxy's BasicOption.
struct ProxyCaller {
  // Replaces every other way to the server (dialer-proxy, real sockets).
  std::shared_ptr<outbound::Dialer> DialerForAPI;
  // Where "dialer-proxy" names are looked up, at every dial. Must outlive the proxy.
  constant::Tunnel* TunnelForAPI = nullptr;
  // The proxy provider the map came from; empty for the configuration's own proxies.
  std::string ProviderName;
};

Result<constant::ProxyPtr> ParseProxy(const value::Value& mapping, const ProxyCaller& caller = {});

}  // namespace korvel::adapter
