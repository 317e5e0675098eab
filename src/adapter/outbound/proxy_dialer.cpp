/*
 * Opens the connections a protocol adapter needs, either on real sockets or through another
 * outbound's adapter. A stream dial hands back one connection, while a datagram dial first gets an
 * unconnected association, settles the destination's IP and then wraps both in boundPacketConn.
 * The by-name variant holds no proxy: at each dial it takes the tunnel's current table, checks the
 * chain of names for loops and forwards the call to a temporary ProxyDialer. Tracking, where it is
 * on, wraps the connection before the caller gets it, so closing goes through the tracker.
 */
#include "adapter/outbound/proxy_dialer.hpp"

#include <set>

#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/conn.hpp"
#include "common/format.hpp"
#include "component/resolver/resolver.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace korvel::outbound {

using constant::Context;
using constant::Metadata;

namespace {

// Matches by substring, so "udp4" and "udp6" count as well as "udp"; every other name takes the
// stream branch of ProxyDialer::DialContext.
bool isUDP(std::string_view network) { return network.find("udp") != std::string_view::npos; }

class boundPacketConn final : public constant::Conn {
 public:
  boundPacketConn(constant::PacketConnPtr pc, net::ip::udp::endpoint dst)
      : pc_(std::move(pc)), dst_(dst) {
    // The wrapper starts with the route pc has recorded so far, so the caller sees the proxies its
    // datagrams pass through.
    SetChains(pc_->Chains(), pc_->ProviderChains());
  }
  ~boundPacketConn() override { pc_->Close(); }
  net::any_io_executor GetExecutor() override { return pc_->GetExecutor(); }
  net::awaitable<constant::IoResult> ReadSome(net::mutable_buffer buf) override {
    auto d = co_await pc_->ReadFrom(buf);
    // The sender in d.From is dropped here, because a stream-style result has no place for it.
    co_return constant::IoResult{d.Ec, d.N};
  }
  net::awaitable<constant::IoResult> Write(net::const_buffer buf) override {
    // Hands on the awaitable of WriteTo without a coroutine of its own. The destination is passed
    // from the member, not from a local, so it lives as long as this object does.
    return pc_->WriteTo(buf, dst_);
  }
  // A datagram association has no half-close, so this does nothing and reports success.
  constant::ErrorCode CloseWrite() override { return {}; }
  void Close() override { pc_->Close(); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }

 private:
  constant::PacketConnPtr pc_;
  net::ip::udp::endpoint dst_;
};

statistic::Manager& managerOr(statistic::Manager* m) {
  return m ? *m : statistic::DefaultManager();
}

// The single-family restriction a datagram dial implies, as a DNSPrefer value.
int udpPrefer(std::string_view network, const dialer::Options& o) {
  // A fixed family beats a mere preference: "udp4" with o.Prefer == 6 gives 1, not 4.
  if (network == "udp4" || o.Network == 4) return 1;
  if (network == "udp6" || o.Network == 6) return 2;
  if (o.Prefer == 4) return 3;
  if (o.Prefer == 6) return 4;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

net::awaitable<Result<constant::ConnPtr>> SystemDialer::DialContext(const Context& ctx,
                                                                    std::string network,
                                                                    std::string address) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    auto s = co_await dialer::DialContext(ctx, network, address, opts_);
    if (!s) co_return Fail(s.error());
    co_return std::make_shared<SocketConn>(std::move(*s));
  }
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return Fail(dialer::kErrInvalidNetwork);
  }
  // A datagram socket has no connect step that would look the name up, so host and port are taken
  // apart and resolved here.
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) co_return Fail(Errorf("address %s: invalid port", address));
  IpAddr ip;
  if (auto literal = IpAddr::Parse(hp->first)) {
    // Unmap turns an IPv4-mapped IPv6 address into plain IPv4; both branches do it, so the socket
    // and the endpoint below see the same family.
    ip = literal->Unmap();
  } else {
    // A resolver set in the options wins over the one meant for proxy server names.
    auto r = opts_.Resolver ? opts_.Resolver : resolver::ProxyServer();
    auto found = co_await resolver::ResolveIPWithPrefer(ctx, r, hp->first,
                                                        udpPrefer(network, opts_));
    if (!found) co_return Fail(Errorf("dns resolve failed: %w", found.error()));
    ip = found->Unmap();
  }
  auto ex = co_await net::this_coro::executor;
  AddrPort remote{ip, *port};
  auto sock = dialer::ListenPacket(ex, network, "", opts_, remote);
  if (!sock) co_return Fail(sock.error());
  auto pc = std::make_shared<UdpConn>(std::move(*sock), std::string(), std::string(), nullptr);
  co_return NewBoundPacketConn(pc, net::ip::udp::endpoint(dialer::ToAsio(ip), *port));
}

net::awaitable<Result<constant::PacketConnPtr>> SystemDialer::ListenPacket(const Context&,
                                                                           std::string network,
                                                                           std::string address,
                                                                           AddrPort remote) {
  auto ex = co_await net::this_coro::executor;
  auto sock = dialer::ListenPacket(ex, network, address, opts_, remote);
  if (!sock) co_return Fail(sock.error());
  co_return std::make_shared<UdpConn>(std::move(*sock), std::string(), std::string(), nullptr);
}

// ---------------------------------------------------------------------------------------

net::awaitable<Result<constant::ConnPtr>> ProxyDialer::DialContext(const Context& ctx,
                                                                   std::string network,
                                                                   std::string address) {
  // Shared rather than local, because the tracker is given the same metadata and can outlive this
  // call.
  auto md = std::make_shared<Metadata>();
  md->Type = constant::Type::kINNER;
  if (auto s = md->SetRemoteAddress(address); !s) co_return Fail(s.error());
  if (!isUDP(network)) {
    md->NetWork = constant::NetWork::kTCP;
    auto c = co_await proxy_->DialContext(ctx, *md);
    if (!c) co_return Fail(c.error());
    // Without tracking the proxy's own connection is returned with nothing around it.
    if (!statistic_) co_return *c;
    co_return statistic::NewTCPTracker(*c, managerOr(manager_), md, nullptr, 0, 0, true);
  }
  md->NetWork = constant::NetWork::kUDP;
  auto pc = co_await proxy_->ListenPacketContext(ctx, *md);
  if (!pc) co_return Fail(pc.error());
  constant::PacketConnPtr conn = *pc;
  // The address is resolved before the tracker publishes the metadata: the connection list
  // is read from other threads and must not see it change.
  if (!md->DstIP.IsValid()) {
    if (auto s = co_await conn->ResolveUDP(ctx, *md); !s) {
      // The association is already open at this point, so each failure from here on has to close
      // it.
      conn->Close();
      co_return Fail(s.error());
    }
  }
  // Checked again even after ResolveUDP succeeded, since the endpoint built below needs a valid
  // address.
  if (!md->DstIP.IsValid()) {
    conn->Close();
    co_return Fail(Errorf("can't resolve ip: %s", md->Host));
  }
  if (statistic_) {
    // The tracker goes inside the bound wrapper, so reads, writes and Close made on the wrapper
    // all pass through it.
    conn = statistic::NewUDPTracker(conn, managerOr(manager_), md, nullptr, 0, 0, true);
  }
  co_return NewBoundPacketConn(
      conn, net::ip::udp::endpoint(dialer::ToAsio(md->DstIP.Unmap()), md->DstPort));
}

net::awaitable<Result<constant::PacketConnPtr>> ProxyDialer::ListenPacket(const Context& ctx,
                                                                          std::string network,
                                                                          std::string,
                                                                          AddrPort remote) {
  // A search from the end limited to position 0 is a prefix test: "udp4" passes, "tcp" is refused
  // before the proxy is asked for anything.
  if (network.rfind("udp", 0) != 0) {
    co_return Fail(Errorf("proxyDialer only support udp network, but got: %s", network));
  }
  auto md = std::make_shared<Metadata>();
  md->Type = constant::Type::kINNER;
  md->NetWork = constant::NetWork::kUDP;
  if (auto s = md->SetRemoteAddr(remote); !s) co_return Fail(s.error());
  auto pc = co_await proxy_->ListenPacketContext(ctx, *md);
  if (!pc) co_return Fail(pc.error());
  if (!statistic_) co_return *pc;
  co_return statistic::NewUDPTracker(*pc, managerOr(manager_), md, nullptr, 0, 0, true);
}

// ---------------------------------------------------------------------------------------

Result<ProxyDialer> ByNameProxyDialer::find() const {
  if (tunnel_ == nullptr) {
    return Fail(Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", "<nil>"));
  }
  // This shared pointer keeps one table alive for the whole walk, even if the tunnel switches to
  // another meanwhile.
  auto table = tunnel_->Proxies();
  auto it = table->find(name_);
  if (it == table->end()) return Fail(Errorf("proxyName[%s] not found", name_));
  // A proxy that reaches its server through itself, directly or through other proxies or
  // the members groups would pick, would recurse at every dial until the process dies.
  // Follow the names before dialing.
  std::set<std::string, std::less<>> seen{name_};
  // Groups are asked for their choice with bare TCP metadata that names no destination.
  Metadata probe;
  probe.NetWork = constant::NetWork::kTCP;
  constant::ProxyAdapterPtr cur = it->second;
  std::string path = name_;
  // Each full round adds a new name to seen, so the walk ends by itself; the count is a second
  // bound. A table of 3 proxies allows 5 rounds.
  for (size_t steps = 0; cur && steps <= table->size() + 1; ++steps) {
    // A group's choice may itself be a group, so unwrapping repeats until there is no member. The
    // limit stops groups that contain each other.
    for (size_t depth = 0; depth <= table->size(); ++depth) {
      auto member = cur->Unwrap(probe, false);
      if (!member) break;
      cur = member;
    }
    std::string next = cur->ProxyInfo().DialerProxy;
    if (next.empty()) break;
    path += " -> " + next;
    // With ping and pong naming each other and name_ "pong", the path grows to "pong -> ping",
    // then "pong" is already in seen and the error shows "pong -> ping -> pong".
    if (!seen.insert(next).second) return Fail(Errorf("dialer-proxy loop: %s", path));
    auto nt = table->find(next);
    if (nt == table->end()) break;  // that dial reports the missing name itself
    cur = nt->second;
  }
  // The walk only checks. The dial starts at the named proxy itself, not at cur, and is tracked.
  return ProxyDialer(it->second, true, manager_);
}

net::awaitable<Result<constant::ConnPtr>> ByNameProxyDialer::DialContext(const Context& ctx,
                                                                         std::string network,
                                                                         std::string address) {
  auto d = find();
  if (!d) co_return Fail(d.error());
  // Awaited here rather than returned, because d lives in this coroutine's frame and the inner
  // dial uses its members until it ends.
  co_return co_await d->DialContext(ctx, std::move(network), std::move(address));
}

net::awaitable<Result<constant::PacketConnPtr>> ByNameProxyDialer::ListenPacket(
    const Context& ctx, std::string network, std::string address, AddrPort remote) {
  auto d = find();
  if (!d) co_return Fail(d.error());
  co_return co_await d->ListenPacket(ctx, std::move(network), std::move(address), remote);
}

constant::ConnPtr NewBoundPacketConn(constant::PacketConnPtr pc, net::ip::udp::endpoint dst) {
  return std::make_shared<boundPacketConn>(std::move(pc), dst);
}

DialerPtr NewDialer(const DialerSelection& sel, dialer::Options dialOptions) {
  if (sel.DialerForAPI) return sel.DialerForAPI;
  if (!sel.DialerProxy.empty()) {
    // The name is not looked up yet, so an unknown one shows up at the first dial. No manager is
    // passed, which leaves tracking to the process-wide one.
    return std::make_shared<ByNameProxyDialer>(sel.DialerProxy, sel.TunnelForAPI);
  }
  return std::make_shared<SystemDialer>(std::move(dialOptions));
}

}  // namespace korvel::outbound
