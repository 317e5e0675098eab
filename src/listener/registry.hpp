#pragma once
// The registry of running inbound listeners: the fixed-port slots (port, socks-port,
// mixed-port, redir-port, tproxy-port), the named `listeners` entries and the `tunnels`
// port forwarders. Each operation brings one part in line with a new configuration and keeps
// what did not change running (its sockets and connections untouched).
//
// Every slot, the named registry and the forwarder table have a lock of their own, held for
// the whole operation that changes them; no operation holds two. Operations block until old
// sockets are closed, so call them from the control thread, not from an I/O thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/server.hpp"

namespace korvel::listener {

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
};

void ReCreateHTTP(int port, const Env& env);
void ReCreateSocks(int port, const Env& env);
void ReCreateMixed(int port, const Env& env);
// Redirect (SO_ORIGINAL_DST) and TPROXY listeners, each with a TPROXY datagram listener on
// the same address.
void ReCreateRedir(int port, const Env& env);
void ReCreateTProxy(int port, const Env& env);
Ports GetPorts();

// ---- named listeners ----

// Port lists: items separated by "," or "/", each a port or "a-b" (bounds swapped when
// reversed), at most 28 items; "" and "*" mean no port.
using PortRange = std::pair<uint16_t, uint16_t>;
Result<std::vector<PortRange>> ParsePortRanges(std::string_view text);

struct BaseOption {
  std::string NameStr;
  std::string Listen = "0.0.0.0";
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
  int64_t RoutingMark = 0;
  bool operator==(const BaseOption&) const = default;
};

// The options of http, socks and mixed entries.
struct ProxyOption {
  std::string Type;  // "http", "socks" or "mixed"
  BaseOption Base;
  // Absent: the shared store; empty: no authentication; else these users only.
  std::optional<std::vector<AuthUser>> Users;
  bool UDP = true;
  // Files or PEM texts; NewProxyListener reads the files, so a built entry holds texts.
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string RealityPrivateKey;
  bool operator==(const ProxyOption&) const = default;
};

// The options of redir and tproxy entries.
struct TransparentOption {
  std::string Type;  // "redir" or "tproxy"
  BaseOption Base;
  bool UDP = false;  // tproxy: a datagram listener beside each TCP one
  bool operator==(const TransparentOption&) const = default;
};

// The options of tunnel entries: every connection and datagram goes to Target.
struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  std::string Target;
  bool operator==(const TunnelOption&) const = default;
};

// The listen address and ports of an entry: "listen" (0.0.0.0 when empty) must be an IP
// literal, "port" a port list. Raw(): one "ip:port" per port, "ip:0" without ports.
struct EntryAddress {
  IpAddr IP;
  std::vector<PortRange> Ports;
  std::vector<std::string> Raw() const;
};
Result<EntryAddress> ParseEntryAddress(BaseOption& base);

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual const std::string& Name() const = 0;
  virtual Status Listen(const Env& env) = 0;
  virtual Status Close() = 0;
  // Bound addresses, comma-joined.
  virtual std::string Address() const = 0;
  // Configured addresses, comma-joined.
  virtual std::string RawAddress() const = 0;
  // Same type and same options: the running listener can stay.
  virtual bool Equal(const InboundListener& other) const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// Builds (does not start) an http, socks or mixed entry. The listen address must be an IP
// literal; a bad port list fails with "invalid range: <item>".
Result<InboundListenerPtr> NewProxyListener(ProxyOption option);

// Builds a redir or tproxy entry; a tunnel entry (its target must be host:port, its networks
// "tcp" or "udp").
Result<InboundListenerPtr> NewTransparentListener(TransparentOption option);
Result<InboundListenerPtr> NewTunnelListener(TunnelOption option);

void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& next, const Env& env,
                           bool dropOld);
// Names and addresses of the running named listeners (for tests and the controller).
std::map<std::string, std::string> NamedListenerAddresses();

// ---- tunnels ----

struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
  bool operator==(const Tunnel&) const = default;
};
// "tcp/udp,127.0.0.1:5353,8.8.8.8:53[,proxy]".
Result<Tunnel> ParseTunnel(std::string_view text);
// Checks networks and addresses of a mapping-form entry.
Status ValidateTunnel(const Tunnel& t);
void PatchTunnel(const std::vector<Tunnel>& tunnels, const Env& env);
// "tcp/<address>/<target>/<proxy>" keys of the running forwarders with their bound address.
std::map<std::string, std::string> TunnelAddresses();

// Closes every fixed-port listener (as port 0 would).
void CloseFixed();
// Closes every fixed-port listener, every named listener and forwarder.
void CloseAll();

}  // namespace korvel::listener
