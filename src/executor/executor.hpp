#pragma once
// ApplyConfig installs a parsed configuration into the running engine, in a fixed order:
// log level, tunnel suspended, users, outbounds and providers, rules, hosts table, general
// switches, inbound listeners, port tunnels, tunnel inner, the providers loaded (all at once,
// waited for; the replaced ones closed), the store-selected setting and the stored selections
// (read from the cache file, which opens it), then running. It never fails as a whole; problems are
// logged by the step that met them. One lock serialises applications.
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

// The listener part alone (setupConfig, updateConfig and startListener use it): named
// listeners patched (old names dropped), inbound settings stored, fixed ports recreated.
void UpdateListeners(const config::Config& cfg, const listener::Env& env);

// Every fixed-port listener, named listener and forwarder closed.
void StopListeners();

// Process end: listeners closed and "Korvel shutting down" logged.
void Shutdown();

// The configuration's switches as the tunnel takes them.
tunnel::TunnelMode ToTunnelMode(config::TunnelMode m);
tunnel::FindProcessMode ToFindProcessMode(config::FindProcessMode m);

}  // namespace korvel::executor
