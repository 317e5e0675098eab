/*
 * Picks a way out for each dial to a name server and opens it. innerRecord parses the address into
 * a metadata record; route uses it, and may fill it in, to choose between an outbound and a direct
 * dial. The same shared record then goes to the log and the tracker. Datagram destinations are
 * resolved before routing, while streams keep their name until a step needs an address.
 * Connections through an outbound come back tracked, direct ones do not.
 */
#include "tunnel/dns_dialer.hpp"

#include "adapter/outbound/proxy_dialer.hpp"
#include "common/format.hpp"
#include "component/dialer/dialer.hpp"
#include "tunnel/statistic/tracker.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::tunnel {

namespace net = boost::asio;
using constant::Context;
using constant::Metadata;
using constant::MetadataPtr;

// Where one dial goes: through Proxy, or directly (bound to Interface when it is set).
struct DNSDialer::Route {
  // Null means a direct dial; both public methods test this before using the route.
  constant::ProxyAdapterPtr Proxy;
  // Filled only when rule matching chose the outbound.
  constant::RulePtr Rule;
  // Read only when Proxy is null.
  std::string Interface;
};

namespace {

bool isStream(std::string_view network) { return network.find("tcp") != std::string_view::npos; }

// The family a dial over this network may use, as a DNSPrefer value: one family for the
// "4"/"6" networks, IPv4 first otherwise.
int preferOf(std::string_view network) {
  // Only the last character counts: "tcp4" and "udp4" give 1, "udp6" gives 2, plain "udp" gives 3.
  if (!network.empty() && network.back() == '4') return 1;
  if (!network.empty() && network.back() == '6') return 2;
  return 3;
}

Result<MetadataPtr> innerRecord(std::string_view network, std::string_view address) {
  auto md = std::make_shared<Metadata>();
  md->Type = constant::Type::kINNER;
  md->NetWork = isStream(network) ? constant::NetWork::kTCP : constant::NetWork::kUDP;
  // An address that does not parse ends the dial here, before any lookup or socket.
  if (auto s = md->SetRemoteAddress(address); !s) return Fail(s.error());
  return md;
}

outbound::SystemDialer directDialer(const std::string& iface, resolver::ResolverPtr r) {
  dialer::Options o;
  o.InterfaceName = iface;
  // A stream may reach the direct dialer with a host name, which must be looked up with this
  // dialer's resolver.
  o.Resolver = std::move(r);
  return outbound::SystemDialer(std::move(o));
}

}  // namespace

DNSDialer::DNSDialer(TunnelImpl& tunnel, resolver::ResolverPtr resolver,
                     constant::ProxyAdapterPtr proxyAdapter, std::string proxyName)
    : tunnel_(tunnel),
      resolver_(resolver ? std::move(resolver) : resolver::Default()),
      adapter_(std::move(proxyAdapter)),
      proxyName_(std::move(proxyName)) {}

std::shared_ptr<DNSDialer> NewDNSDialer(TunnelImpl& tunnel, resolver::ResolverPtr resolver,
                                        constant::ProxyAdapterPtr proxyAdapter,
                                        std::string proxyName) {
  return std::make_shared<DNSDialer>(tunnel, std::move(resolver), std::move(proxyAdapter),
                                     std::move(proxyName));
}

net::awaitable<Status> DNSDialer::resolveHost(const Context& ctx, Metadata& md, int prefer) {
  // An address already present makes this a no-op, so the steps of one dial can each call it and
  // the name is still looked up once.
  if (md.DstIP.IsValid()) co_return Ok();
  if (md.Host.empty()) co_return Fail(Errorf("missing host in address %s", md.RemoteAddress()));
  auto ip = co_await resolver::ResolveIPWithPrefer(ctx, resolver_, md.Host, prefer);
  if (!ip) co_return Fail(ip.error());
  md.DstIP = ip->Unmap();
  co_return Ok();
}

// The tests run from strongest to weakest: given adapter, no name, "RULES", table entry,
// interface. It may write DstIP or SpecialProxy into md, which the caller goes on using.
net::awaitable<Result<DNSDialer::Route>> DNSDialer::route(const Context& ctx, MetadataPtr md) {
  if (adapter_) co_return Route{adapter_, nullptr, {}};
  if (proxyName_.empty()) co_return Route{};
  if (proxyName_ == kDNSDialerRules) {
    int prefer = md->NetWork == constant::NetWork::kUDP ? 3 : 0;
    // Both callers resolve datagram records beforehand, so this looks something up only for a
    // stream given by name.
    if (auto s = co_await resolveHost(ctx, *md, prefer); !s) co_return Fail(s.error());
    auto r = co_await tunnel_.ResolveMetadata(md);
    if (!r) co_return Fail(r.error());
    co_return Route{r->Proxy, r->Rule, {}};
  }
  auto table = tunnel_.Proxies();
  if (auto it = table->find(proxyName_); it != table->end()) {
    md->SpecialProxy = proxyName_;
    // Route takes its own reference to the outbound, which keeps it alive for the dial after table
    // is gone.
    co_return Route{it->second, nullptr, {}};
  }
  co_return Route{nullptr, nullptr, proxyName_};
}

net::awaitable<Result<constant::ConnPtr>> DNSDialer::DialContext(const Context& ctx,
                                                                 std::string network,
                                                                 std::string address) {
  auto rec = innerRecord(network, address);
  if (!rec) co_return Fail(rec.error());
  MetadataPtr md = std::move(*rec);
  bool stream = md->NetWork == constant::NetWork::kTCP;
  if (!stream) {
    // A datagram connection is fixed to one endpoint, so it needs the address now, whichever route
    // is taken.
    if (auto s = co_await resolveHost(ctx, *md, preferOf(network)); !s) co_return Fail(s.error());
  }
  auto rt = co_await route(ctx, md);
  if (!rt) co_return Fail(rt.error());

  if (!rt->Proxy) {
    auto d = directDialer(rt->Interface, resolver_);
    // A datagram destination is already an address: no second lookup. (Computed apart from
    // the co_await: g++ 12 destroys a conditional's temporary twice inside one.)
    std::string target = address;
    if (!stream) target = md->AddrPort().String();
    co_return co_await d.DialContext(ctx, std::move(network), std::move(target));
  }

  const auto& proxy = rt->Proxy;
  // A borrowed pointer: it stays valid because rt lives in this coroutine's frame until the dial
  // ends.
  const constant::Rule* rule = rt->Rule.get();
  if (!stream) {
    auto pc = co_await listenThrough(ctx, *rt, md);
    if (!pc) co_return Fail(pc.error());
    // The association can reach any peer; the wrapper pins it to the address resolved above.
    co_return outbound::NewBoundPacketConn(
        *pc, net::ip::udp::endpoint(dialer::ToAsio(md->DstIP.Unmap()), md->DstPort));
  }
  if (proxy->IsL3Protocol(*md)) {
    // An outbound that works on addresses gets one, not a name it would look up elsewhere.
    if (auto s = co_await resolveHost(ctx, *md, 0); !s) co_return Fail(s.error());
    // The name may go only once DstIP is set, or the record would have no destination left.
    md->Host.clear();
  }
  auto c = co_await proxy->DialContext(ctx, *md);
  if (!c) {
    LogDialError(*md, proxy->Name(), rule, c.error());
    co_return Fail(c.error());
  }
  LogDialSuccess(*md, rule, (*c)->Chains(), tunnel_.Mode());
  // The tracker shares md, so the changes made above (address, cleared host, SpecialProxy) show in
  // the connection's listing.
  co_return statistic::NewTCPTracker(*c, tunnel_.Manager(), md, rule, 0, 0, false);
}

net::awaitable<Result<constant::PacketConnPtr>> DNSDialer::ListenPacket(const Context& ctx,
                                                                        std::string network,
                                                                        std::string address) {
  auto rec = innerRecord(network, address);
  if (!rec) co_return Fail(rec.error());
  MetadataPtr md = std::move(*rec);
  // This method yields datagrams whatever network says, so a kTCP mark from innerRecord is
  // overridden before routing sees it.
  md->NetWork = constant::NetWork::kUDP;
  if (auto s = co_await resolveHost(ctx, *md, preferOf(network)); !s) co_return Fail(s.error());
  auto rt = co_await route(ctx, md);
  if (!rt) co_return Fail(rt.error());

  if (!rt->Proxy) {
    auto d = directDialer(rt->Interface, resolver_);
    co_return co_await d.ListenPacket(ctx, network, "", md->AddrPort());
  }
  co_return co_await listenThrough(ctx, *rt, md);
}

// Needs a route with a Proxy and a record with its address resolved. rt is a reference held across
// suspensions, so the caller must keep it alive; both callers await this at once with a local
// route.
net::awaitable<Result<constant::PacketConnPtr>> DNSDialer::listenThrough(const Context& ctx,
                                                                         const Route& rt,
                                                                         MetadataPtr md) {
  const auto& proxy = rt.Proxy;
  const constant::Rule* rule = rt.Rule.get();
  // Checked before anything is opened, so a refusal leaves no association, log line or tracker
  // behind.
  if (!proxy->SupportUDP()) {
    co_return Fail(Errorf("proxy adapter [%s] UDP is not supported", proxy->Name()));
  }
  auto pc = co_await proxy->ListenPacketContext(ctx, *md);
  if (!pc) {
    LogDialError(*md, proxy->Name(), rule, pc.error());
    co_return Fail(pc.error());
  }
  LogDialSuccess(*md, rule, (*pc)->Chains(), tunnel_.Mode());
  co_return statistic::NewUDPTracker(*pc, tunnel_.Manager(), md, rule, 0, 0, false);
}

}  // namespace korvel::tunnel
