/*
 * Builds closures that edit a Metadata record and runs a list of them in order, so when two set
 * the same field the later one wins. Each factory captures its argument by value, so an addition
 * stays usable after the caller's string or address is gone. The endpoint converters bring TCP and
 * UDP socket addresses into the same unmapped form.
 */
#include "adapter/inbound/addition.hpp"

namespace korvel::inbound {

namespace ip = boost::asio::ip;

korvel::IpAddr ToIpAddr(const ip::address& addr) {
  if (addr.is_v4()) return korvel::IpAddr::V4(addr.to_v4().to_bytes());
  auto v6 = addr.to_v6();
  // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; storing a.b.c.d gives the same
  // host one form on both socket families.
  if (v6.is_v4_mapped())
    return korvel::IpAddr::V4(ip::make_address_v4(ip::v4_mapped, v6).to_bytes());
  return korvel::IpAddr::V6(v6.to_bytes());
}

korvel::AddrPort ToAddrPort(const ip::tcp::endpoint& ep) {
  return {ToIpAddr(ep.address()), ep.port()};
}
korvel::AddrPort ToAddrPort(const ip::udp::endpoint& ep) {
  return {ToIpAddr(ep.address()), ep.port()};
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](constant::Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](constant::Metadata& m) { m.SpecialProxy = proxy; };
}
Addition WithSrcAddr(const korvel::AddrPort& addr) {
  return [addr](constant::Metadata& m) {
    // An invalid address leaves the source that the builder already stored.
    if (!addr.IsValid()) return;
    m.SrcIP = addr.Addr.Unmap();
    m.SrcPort = addr.Port;
  };
}
Addition WithInAddr(const korvel::AddrPort& addr) {
  return [addr](constant::Metadata& m) {
    if (!addr.IsValid()) return;
    m.InIP = addr.Addr.Unmap();
    m.InPort = addr.Port;
  };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}

void ApplyAdditions(constant::Metadata& m, const Additions& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function throws, so empty slots are skipped.
    if (a) a(m);
  }
}

Additions DefaultAdditions(std::string name) {
  return {WithInName(std::move(name)), WithSpecialRules("")};
}

}  // namespace korvel::inbound
