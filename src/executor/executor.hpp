#pragma once
// ApplyConfig installs a parsed configuration into the running engine, in a fixed order:
// log level, tunnel suspended, trust store, QUIC and IP4P switches, users, outbounds and
// providers, rules and rule providers, sniffer, hosts table, general switches, time-service
// and dashboard settings, DNS, inbound listeners, TUN, port tunnels, tunnel inner (and the
// tunnel the engine's own downloads go through), the proxy providers loaded (all at once,
// waited for; the replaced ones closed), the store-selected setting and the stored
// selections (read from the cache file, which opens it), the rule providers loaded, memory
// given back (in the background), running, the geo refresh schedule, and the resolvers'
// pooled connections dropped. It never fails as a whole; problems are logged by the step
// that met them. One lock serialises applications.
//
// Call from a control thread (never from an I/O thread): listener changes wait for old
// sockets to close.

#include "config/parse.hpp"
#include "listener/server.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {

// force: also bring the fixed ports (port, socks-port, mixed-port, ...) in line; without it
// only the named listeners are patched.
void ApplyConfig(const config::ConfigPtr& cfg, bool force, const listener::Env& env);

// The general settings in force, as the controller shows them: the fixed ports as bound, the
// users of the authentication store, the TUN settings last applied, the LAN lists, and every
// process-wide switch read back (keep-alive in whole seconds).
config::General GetGeneral();
// Puts the general record's switches in force in the process and in the tunnel t (its mode,
// process lookup and UDP bounds; none when null). logs: the info lines "Use tcp concurrent"
// and "Use routing mark: %#x" when those are on.
void UpdateGeneral(const config::General& g, bool logs,
                   tunnel::TunnelImpl* t = &tunnel::Default());

// The process-wide dialer settings (default interface, routing mark, keep-alive, concurrent
// dialing) and unified delay from the general section; ApplyConfig and updateConfig use it.
void UpdateDialer(const config::General& g);

// The listener part alone (setupConfig, updateConfig and startListener use it): named
// listeners patched (old names dropped), inbound settings stored, fixed ports recreated.
void UpdateListeners(const config::Config& cfg, const listener::Env& env);

// The fixed-port listeners and the TUN closed (the application stopped its proxies). Named
// listeners and the tunnels forwarders belong to the configuration: they keep running, and
// the next setupConfig patches them.
void StopListeners();

// Settings this engine stores without running a service for them: the time service ("ntp")
// and the controller's dashboard download.
struct StoredServices {
  bool NTPEnable = false;
  std::string NTPAddress;  // "server:port", an IPv6 server in brackets; empty when disabled
  int64_t NTPInterval = 0;
  std::string NTPDialerProxy;
  bool NTPWriteToSystem = false;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
};
StoredServices CurrentStoredServices();

// Process end: listeners closed, the fake-IP pools' state saved and "Korvel shutting down"
// logged.
void Shutdown();

// The "dns" section installed (resolvers, host mapper, query service, DNS server), or
// everything of it removed when it is disabled.
void UpdateDNS(const config::Config& cfg, const listener::Env& env);
// The resolvers drop their pooled upstream connections ("resetConnections").
void ResetConnections();

// The configuration's switches as the tunnel takes them.
tunnel::TunnelMode ToTunnelMode(config::TunnelMode m);
tunnel::FindProcessMode ToFindProcessMode(config::FindProcessMode m);

}  // namespace korvel::executor
