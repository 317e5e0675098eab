/*
 * Implements the outbounds that need no proxy server, plus the factories that build them. A
 * factory fills a BaseOption, Base keeps it, and DialOptions turns it into dialer settings for
 * each direct dial. A direct connection is first checked against the loopback detector, then
 * opened, then registered there, with a close callback that takes the entry out again. The
 * detector is therefore shared by concurrent dials and by connections still open, and its locks
 * guard that state. The rejecting and rematching adapters open no socket: they return placeholder
 * connections, and rematching also edits the caller's metadata.
 */
#include "adapter/outbound/outbound.hpp"

#include <cstdlib>
#include <strings.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/object.hpp>

#include "adapter/outbound/conn.hpp"
#include "common/format.hpp"
#include "component/resolver/resolver.hpp"
#include "platform/net/net.hpp"

namespace korvel::outbound {

using constant::Context;
using constant::Metadata;

namespace {

// An unset variable counts as false. "1", "t", "T" and "true" in any case count as true; other
// text, such as "yes" or "on", is false.
bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || strcasecmp(v, "true") == 0 || s == "t" || s == "T";
}

AddrPort toAddrPort(const net::ip::tcp::endpoint& ep) {
  return AddrPort{dialer::FromAsio(ep.address()), ep.port()};
}

// Fills a missing destination address of a direct association. A coroutine function, not a
// capturing coroutine lambda: the std::function holding the caller may go before it ends.
net::awaitable<Status> resolveDirectUDP(const Context& c, Metadata& m, int prefer) {
  // An address that is already valid is kept, and with neither address nor host the metadata stays
  // as it is and the call still succeeds.
  if (!m.DstIP.IsValid() && !m.Host.empty()) {
    auto ip = co_await resolver::ResolveIPWithPrefer(c, resolver::Direct(), m.Host, prefer);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    m.DstIP = *ip;
  }
  co_return Ok();
}

}  // namespace

int DNSPrefer(std::string_view ipVersion) {
  auto is = [ipVersion](std::string_view w) {
    // The size test comes first for two reasons: strncasecmp looks at only w.size() characters, so
    // "ipv4-prefer" would otherwise match "ipv4", and a string_view need not end in a NUL that
    // would stop the comparison.
    return ipVersion.size() == w.size() && strncasecmp(ipVersion.data(), w.data(), w.size()) == 0;
  };
  if (is("ipv4")) return 1;
  if (is("ipv6")) return 2;
  if (is("ipv4-prefer")) return 3;
  if (is("ipv6-prefer")) return 4;
  return 0;
}

Base::Base(BaseOption opt) : opt_(std::move(opt)), id_(NewUUID()) {}

// Fields that Base knows nothing about, such as the dialer proxy, keep their defaults here;
// derived adapters call this and add their own.
constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = opt_.XUDP;
  info.TFO = opt_.TFO;
  info.MPTCP = opt_.MPTCP;
  info.Interface = opt_.Interface;
  info.RoutingMark = opt_.RoutingMark;
  info.ProviderName = opt_.ProviderName;
  return info;
}

net::awaitable<Result<constant::ConnPtr>> Base::DialContext(const Context&, Metadata&) {
  co_return Fail(kErrNoSupport);
}

net::awaitable<Result<constant::PacketConnPtr>> Base::ListenPacketContext(const Context&,
                                                                          Metadata&) {
  co_return Fail(kErrNoSupport);
}

net::awaitable<Status> Base::ResolveUDP(const Context& ctx, Metadata& md) {
  // A destination that already has an address costs no lookup. Direct overrides this, because it
  // may have to replace such an address.
  if (!md.DstIP.IsValid()) {
    auto ip = co_await resolver::ResolveIPWithPrefer(ctx, resolver::Default(), md.Host,
                                                     opt_.Prefer);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    md.DstIP = *ip;
  }
  co_return Ok();
}

Result<std::string> Base::MarshalJSON() const {
  boost::json::object o;
  o["type"] = std::string(constant::AdapterTypeString(opt_.Type));
  o["id"] = id_;
  return boost::json::serialize(o);
}

// Modes 1 and 2 restrict the address family through Network, while 3 and 4 only order the
// candidates through Prefer: "ipv6-prefer" becomes 4 in DNSPrefer and ends as Prefer = 6 with
// Network untouched. Mode 0 sets neither. The resolver is not chosen here; Direct::DialContext
// adds its own.
dialer::Options Base::DialOptions() const {
  dialer::Options o;
  o.InterfaceName = opt_.Interface;
  o.RoutingMark = opt_.RoutingMark;
  switch (opt_.Prefer) {
    case 1: o.Network = 4; break;
    case 2: o.Network = 6; break;
    case 3: o.Prefer = 4; break;
    case 4: o.Prefer = 6; break;
    default: break;
  }
  o.TFO = opt_.TFO;
  o.MPTCP = opt_.MPTCP;
  return o;
}

Status LoopBackDetector::CheckConn(const Metadata& md) const {
  if (!md.SrcIP.IsValid()) return Ok();
  AddrPort src{md.SrcIP.Unmap(), md.SrcPort};
  auto& sh = shardOf(src);
  std::lock_guard l(sh.mu);
  auto [first, last] = sh.conns.equal_range(src);
  // Both the address and the port are needed for a usable inbound address. If either is missing,
  // the loop below skips no entry, so the first one with this source refuses the connection.
  bool inbound = md.InIP.IsValid() && md.InPort != 0;
  AddrPort in{inbound ? md.InIP.Unmap() : IpAddr{}, md.InPort};
  for (auto it = first; it != last; ++it) {
    // A stranger that got the same local port towards another destination passes; any
    // connection of ours that this source could be refuses it.
    if (inbound && it->second && *it->second != in) continue;
    return Fail(Errorf("%w to: %s", kErrRejectLoopback, md.RemoteAddress()));
  }
  return Ok();
}

// Datagram sockets are recorded by port alone, so a matching port is only a hint: a remote client
// may use the same number. The source must also be an address of this machine before the
// association is refused.
Status LoopBackDetector::CheckPacketConn(const Metadata& md) const {
  if (!md.SrcIP.IsValid()) return Ok();
  IpAddr src = md.SrcIP.Unmap();
  {
    // The lock covers only the set lookup; it is released before the local address check so that
    // opening and closing associations do not wait for it.
    std::lock_guard l(portsMu_);
    if (ports_.count(md.SrcPort) == 0) return Ok();
  }
  if (src.IsLoopback() || platform::IsLocalAddress(dialer::ToAsio(src))) {
    return Fail(Errorf("%w to: %s", kErrRejectLoopback, md.RemoteAddress()));
  }
  return Ok();
}

void LoopBackDetector::AddConn(const AddrPort& local, const std::optional<AddrPort>& remote) {
  auto& sh = shardOf(local);
  std::lock_guard l(sh.mu);
  sh.conns.emplace(local, remote);
}
// Needs the same pair that was given to AddConn, including an absent remote, which equals only
// another absent one. It stops after one erase: identical entries belong to other connections, and
// the erased iterator must not be advanced.
void LoopBackDetector::RemoveConn(const AddrPort& local, const std::optional<AddrPort>& remote) {
  auto& sh = shardOf(local);
  std::lock_guard l(sh.mu);
  auto [first, last] = sh.conns.equal_range(local);
  for (auto it = first; it != last; ++it) {
    if (it->second == remote) {
      sh.conns.erase(it);
      return;
    }
  }
}
void LoopBackDetector::AddPort(uint16_t port) {
  std::lock_guard l(portsMu_);
  ports_.insert(port);
}
void LoopBackDetector::RemovePort(uint16_t port) {
  std::lock_guard l(portsMu_);
  // Erasing through the iterator removes a single occurrence. Erasing by value would drop every
  // equal port from the multiset, including those of associations still open.
  auto it = ports_.find(port);
  if (it != ports_.end()) ports_.erase(it);
}
// Shards are locked one after another, so while connections open and close the sum may match no
// single moment.
size_t LoopBackDetector::ConnCount() const {
  size_t n = 0;
  for (auto& sh : shards_) {
    std::lock_guard l(sh.mu);
    n += sh.conns.size();
  }
  return n;
}

// The detector is held by shared_ptr because close callbacks copy it, so a connection may outlive
// the adapter that opened it. When it is switched off the pointer stays null, and each use below
// tests for that.
Direct::Direct(BaseOption opt) : Base(std::move(opt)) {
  if (!envTrue("DISABLE_LOOPBACK_DETECTOR")) detector_ = std::make_shared<LoopBackDetector>();
}

net::awaitable<Result<constant::ConnPtr>> Direct::DialContext(const Context& ctx, Metadata& md) {
  if (detector_) {
    if (auto s = detector_->CheckConn(md); !s) co_return Fail(s.error());
  }
  auto opts = DialOptions();
  opts.Resolver = resolver::Direct();
  net::ip::tcp::endpoint connected;
  // The dialer writes the endpoint it reached through this pointer. The variable lives in the
  // coroutine frame, so it stays valid while the dial is suspended.
  opts.Connected = &connected;
  auto sock = co_await dialer::DialContext(ctx, "tcp", md.RemoteAddress(), opts);
  if (!sock) co_return Fail(sock.error());
  auto conn = std::make_shared<SocketConn>(std::move(*sock));
  // Port 0 means the endpoint still has its initial value, so nothing was reported and the
  // connection's own remote is left alone. This has to come before RemoteEndpoint is read for the
  // detector entry.
  if (connected.port() != 0) conn->SetRemoteEndpoint(connected);
  conn->AppendToChains(*this);
  auto localEp = detector_ ? conn->LocalEndpoint() : std::nullopt;
  if (localEp) {
    AddrPort local = toAddrPort(*localEp);
    std::optional<AddrPort> remote;
    if (auto remoteEp = conn->RemoteEndpoint()) remote = toAddrPort(*remoteEp);
    detector_->AddConn(local, remote);
    // The callback captures the addresses by value instead of asking the socket again at close, so
    // RemoveConn gets exactly the pair that was added.
    conn->OnClose([d = detector_, local, remote] { d->RemoveConn(local, remote); });
  }
  co_return conn;
}

net::awaitable<Status> Direct::ResolveUDP(const Context& ctx, Metadata& md) {
  bool directIsDefault = resolver::Direct() == resolver::Default();
  // When the direct resolver differs from the default one, a host is resolved again even if DstIP
  // is set, since that address may have come from the other resolver. With no host, the given
  // address is kept.
  if ((!md.DstIP.IsValid() || !directIsDefault) && !md.Host.empty()) {
    auto ip = co_await resolver::ResolveIPWithPrefer(ctx, resolver::Direct(), md.Host,
                                                     opt_.Prefer);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    md.DstIP = *ip;
  }
  co_return Ok();
}

net::awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(const Context& ctx,
                                                                            Metadata& md) {
  if (detector_) {
    if (auto s = detector_->CheckPacketConn(md); !s) co_return Fail(s.error());
  }
  // Resolution must precede ListenPacket, which is handed the destination address as well.
  if (auto s = co_await ResolveUDP(ctx, md); !s) co_return Fail(s.error());
  auto ex = co_await net::this_coro::executor;
  auto sock = dialer::ListenPacket(ex, "udp", "", DialOptions(), AddrPort{md.DstIP, md.DstPort});
  if (!sock) co_return Fail(sock.error());
  int prefer = opt_.Prefer;
  auto conn = std::make_shared<UdpConn>(
      std::move(*sock), opt_.Name, opt_.Addr,
      [prefer](const Context& c, Metadata& m) { return resolveDirectUDP(c, m, prefer); });
  // The resolver callback given to the connection above captures only the preference, not the
  // adapter, and fills in missing addresses only; it does not look up again as ResolveUDP can.
  conn->AppendToChains(*this);
  if (detector_) {
    uint16_t port = conn->LocalPort();
    detector_->AddPort(port);
    conn->OnClose([d = detector_, port] { d->RemovePort(port); });
  }
  co_return conn;
}

Reject::Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}

// The dial itself succeeds, so the caller gets a connection object and no error. The drop variant
// differs only in the 60 second duration passed on; otherwise it is zero.
net::awaitable<Result<constant::ConnPtr>> Reject::DialContext(const Context&, Metadata&) {
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_shared<NopConn>(
      ex, drop_ ? std::chrono::steady_clock::duration(std::chrono::seconds(60))
                : std::chrono::steady_clock::duration{});
  conn->AppendToChains(*this);
  co_return conn;
}

net::awaitable<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(const Context& ctx,
                                                                            Metadata& md) {
  if (!md.DstIP.IsValid()) md.DstIP = IpAddr::V4(0, 0, 0, 0);
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_shared<DiscardPacketConn>(ex, opt_.Name);
  conn->AppendToChains(*this);
  co_return conn;
}

net::awaitable<Status> Reject::ResolveUDP(const Context&, Metadata& md) {
  if (!md.DstIP.IsValid()) md.DstIP = IpAddr::V4(0, 0, 0, 0);
  co_return Ok();
}

Rematch::Rematch(BaseOption opt, std::string targetRematchName, std::string targetSubRule)
    : Base(std::move(opt)),
      rematchName_(std::move(targetRematchName)),
      subRule_(std::move(targetSubRule)) {}

// The result is carried by the caller's metadata, not by the connection, which is a mere
// placeholder. An empty target leaves its field as it was, so a rule set earlier survives when
// only the name is configured.
net::awaitable<Result<constant::ConnPtr>> Rematch::DialContext(const Context&, Metadata& md) {
  if (!rematchName_.empty()) md.RematchName = rematchName_;
  if (!subRule_.empty()) md.SpecialRules = subRule_;
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_shared<NopConn>(ex);
  conn->AppendToChains(*this);
  co_return conn;
}

net::awaitable<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(const Context&,
                                                                             Metadata& md) {
  if (!rematchName_.empty()) md.RematchName = rematchName_;
  if (!subRule_.empty()) md.SpecialRules = subRule_;
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_shared<DiscardPacketConn>(ex, opt_.Name);
  conn->AppendToChains(*this);
  co_return conn;
}

namespace {
// Common start for the factories: UDP on, no server address, no interface or mark, and dual stack,
// as Prefer stays 0.
BaseOption builtin(std::string name, AdapterType t) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = t;
  o.UDP = true;
  return o;
}
}  // namespace

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(builtin("DIRECT", AdapterType::Direct));
}
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(builtin("COMPATIBLE", AdapterType::Compatible));
}
std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(builtin("REJECT", AdapterType::Reject), false);
}
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(builtin("REJECT-DROP", AdapterType::RejectDrop), true);
}
// PASS and PASS-RULE reuse the Reject behaviour without the delay; only the name and adapter type
// tell them apart, so code that treats them specially has to look at Type.
std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(builtin("PASS", AdapterType::Pass), false);
}
std::shared_ptr<Reject> NewPassRule() {
  return std::make_shared<Reject>(builtin("PASS-RULE", AdapterType::PassRule), false);
}

namespace {
// The dialing options of a configured "direct" or "dns" entry.
BaseOption configured(const DirectOption& o, AdapterType t) {
  BaseOption b = builtin(o.Name, t);
  b.ProviderName = o.Basic.ProviderName;
  b.TFO = o.Basic.TFO;
  b.MPTCP = o.Basic.MPTCP;
  b.Interface = o.Basic.Interface;
  b.RoutingMark = o.Basic.RoutingMark;
  b.Prefer = DNSPrefer(o.Basic.IPVersion);
  return b;
}
}  // namespace

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  return std::make_shared<Direct>(configured(o, AdapterType::Direct));
}

std::shared_ptr<Dns> NewDnsWithOption(const DirectOption& o) {
  return std::make_shared<Dns>(configured(o, AdapterType::Dns));
}

std::shared_ptr<Reject> NewRejectWithOption(std::string name) {
  return std::make_shared<Reject>(builtin(std::move(name), AdapterType::Reject), false);
}

Result<std::shared_ptr<Rematch>> NewRematchWithOption(std::string name,
                                                      std::string targetRematchName,
                                                      std::string targetSubRule) {
  // With both targets empty the dial would change nothing in the metadata. The check stands before
  // the moves below, which leave the strings unusable for the message.
  if (targetRematchName.empty() && targetSubRule.empty()) {
    return Fail(Errorf("rematch %s requires at least one of target-rematch-name or "
                       "target-sub-rule",
                       name));
  }
  return std::make_shared<Rematch>(builtin(std::move(name), AdapterType::Rematch),
                                   std::move(targetRematchName), std::move(targetSubRule));
}

}  // namespace korvel::outbound
