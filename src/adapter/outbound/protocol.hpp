#pragma once
// What the protocol adapters (every proxy type except direct, dns, reject and rematch) share:
//   Protocol          Base plus "dialer-proxy" in ProxyInfo and the dialer chosen from the
//                     record's common keys and the caller's values (see NewDialer);
//   NewUnsupported    the adapter of a protocol this build has no client for;
//   NewUnsupportedLayer  a layer this build cannot provide (an enabled "smux" or "ech-opts")
//                     around an adapter that was built.
// Unsupported adapters and layers keep everything a listing shows (name, server address,
// type, UDP flag, dial settings) so that a subscription naming them loads; building one
// logs a warning, and every connection through it fails at once with "<what>: no support in
// this build", which wraps kErrNoSupport: the tunnel does not retry it and groups do not
// count it as a failure of the server.
//
// All of them are immutable after construction and safe for concurrent dials.

#include <string>
#include <string_view>

#include "adapter/outbound/option.hpp"
#include "adapter/outbound/outbound.hpp"

namespace korvel::outbound {

// "host:port" of a server; an IPv6 literal goes in brackets.
std::string ServerAddr(std::string_view server, int port);
// Refuses a "port" that no connection can have (outside 0 to 65535), for a client that dials
// it: "<type>: port <n> is out of range".
Status CheckPort(std::string_view type, int port);

// The Base fields of a protocol adapter: its name, server address, type and UDP flag, the
// dial settings of the common keys and the caller's provider name.
BaseOption ProtocolBaseOption(const BasicOption& basic, std::string name, std::string addr,
                              AdapterType type, bool udp);

class Protocol : public Base {
 public:
  Protocol(BaseOption opt, const BasicOption& basic);
  constant::ProxyInfo ProxyInfo() const override;
  // Reaches the server: the caller's dialer, else the proxy "dialer-proxy" names (looked up
  // at each dial), else real sockets with this adapter's dial options.
  const DialerPtr& ServerDialer() const { return dialer_; }

 protected:
  std::string dialerProxy_;
  DialerPtr dialer_;
};

// Logs "[Config] proxy <name>: <what> has no support in this build, connections through it
// fail" and returns an adapter whose dials fail at once.
constant::ProxyAdapterPtr NewUnsupported(BaseOption opt, const BasicOption& basic,
                                         std::string_view what);

struct LayerOption {
  // Reported as "smux" in ProxyInfo and the proxy's JSON.
  bool SMUX = false;
  // Datagram associations go to the inner adapter untouched (the layer carries only
  // streams).
  bool PassUDP = false;
};
// Warns as NewUnsupported does, naming the inner adapter.
constant::ProxyAdapterPtr NewUnsupportedLayer(constant::ProxyAdapterPtr inner,
                                              std::string_view what, LayerOption opt);

// True for the adapters made by NewUnsupported (not for layers).
bool IsUnsupported(const constant::ProxyAdapter& adapter);

}  // namespace korvel::outbound
