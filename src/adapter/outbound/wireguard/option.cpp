/*
 * Maps WireGuard config keys to three records that build on one another. WireGuardOption embeds
 * one WireGuardPeerOption, so a single peer can be written straight into the proxy entry, and it
 * also holds a list of the same type under "peers". AmneziaWGOption hangs off it as an optional
 * record. Which form of peer wins when both are given is not decided by these tables.
 */
#include "adapter/outbound/wireguard/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Serves both the embedded peer and the entries of "peers", so a key added here appears in both
// places and must not collide with a top-level WireGuard key. All tags carry omitempty: with a
// "peers" list, the top-level server and port may be left out.
const structure::Fields<WireGuardPeerOption>& WireGuardPeerOption::Fields() {
  using T = WireGuardPeerOption;
  // Reserved is a generic value, so a list and a text both fit under one key and the choice is
  // left to its reader.
  static const structure::Fields<T> f{
      structure::Field("Server", &T::Server, R"(proxy:"server,omitempty")"),
      structure::Field("Port", &T::Port, R"(proxy:"port,omitempty")"),
      structure::Field("PublicKey", &T::PublicKey, R"(proxy:"public-key,omitempty")"),
      structure::Field("PreSharedKey", &T::PreSharedKey, R"(proxy:"pre-shared-key,omitempty")"),
      structure::Field("Reserved", &T::Reserved, R"(proxy:"reserved,omitempty")"),
      structure::Field("AllowedIPs", &T::AllowedIPs, R"(proxy:"allowed-ips,omitempty")"),
  };
  return f;
}

// The h, i and j keys with a number are texts, while jc, jmin, jmax, s1 to s4 and itime are
// numbers, so the member type decides what a key accepts. No range or order is checked here, for
// example that jmin is not above jmax.
const structure::Fields<AmneziaWGOption>& AmneziaWGOption::Fields() {
  using T = AmneziaWGOption;
  static const structure::Fields<T> f{
      structure::Field("Jc", &T::Jc, R"(proxy:"jc,omitempty")"),
      structure::Field("Jmin", &T::Jmin, R"(proxy:"jmin,omitempty")"),
      structure::Field("Jmax", &T::Jmax, R"(proxy:"jmax,omitempty")"),
      structure::Field("S1", &T::S1, R"(proxy:"s1,omitempty")"),
      structure::Field("S2", &T::S2, R"(proxy:"s2,omitempty")"),
      structure::Field("S3", &T::S3, R"(proxy:"s3,omitempty")"),
      structure::Field("S4", &T::S4, R"(proxy:"s4,omitempty")"),
      structure::Field("H1", &T::H1, R"(proxy:"h1,omitempty")"),
      structure::Field("H2", &T::H2, R"(proxy:"h2,omitempty")"),
      structure::Field("H3", &T::H3, R"(proxy:"h3,omitempty")"),
      structure::Field("H4", &T::H4, R"(proxy:"h4,omitempty")"),
      structure::Field("I1", &T::I1, R"(proxy:"i1,omitempty")"),
      structure::Field("I2", &T::I2, R"(proxy:"i2,omitempty")"),
      structure::Field("I3", &T::I3, R"(proxy:"i3,omitempty")"),
      structure::Field("I4", &T::I4, R"(proxy:"i4,omitempty")"),
      structure::Field("I5", &T::I5, R"(proxy:"i5,omitempty")"),
      structure::Field("J1", &T::J1, R"(proxy:"j1,omitempty")"),
      structure::Field("J2", &T::J2, R"(proxy:"j2,omitempty")"),
      structure::Field("J3", &T::J3, R"(proxy:"j3,omitempty")"),
      structure::Field("Itime", &T::Itime, R"(proxy:"itime,omitempty")"),
  };
  return f;
}

// Name and private-key are the two tags listed here without omitempty. For example, an entry with
// "server" and "public-key" beside "name" fills Peer, while the same keys inside an item of
// "peers" fill an element of Peers.
const structure::Fields<WireGuardOption>& WireGuardOption::Fields() {
  using T = WireGuardOption;
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Embed(&T::Peer),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("IP", &T::IP, R"(proxy:"ip,omitempty")"),
      structure::Field("IPv6", &T::IPv6, R"(proxy:"ipv6,omitempty")"),
      structure::Field("PrivateKey", &T::PrivateKey, R"(proxy:"private-key")"),
      structure::Field("Workers", &T::Workers, R"(proxy:"workers,omitempty")"),
      structure::Field("MTU", &T::MTU, R"(proxy:"mtu,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("PersistentKeepalive", &T::PersistentKeepalive,
                       R"(proxy:"persistent-keepalive,omitempty")"),
      structure::Field("AmneziaWG", &T::AmneziaWG, R"(proxy:"amnezia-wg-option,omitempty")"),
      structure::Field("Peers", &T::Peers, R"(proxy:"peers,omitempty")"),
      structure::Field("RemoteDNSResolve", &T::RemoteDNSResolve,
                       R"(proxy:"remote-dns-resolve,omitempty")"),
      structure::Field("DNS", &T::DNS, R"(proxy:"dns,omitempty")"),
      structure::Field("RefreshServerIPInterval", &T::RefreshServerIPInterval,
                       R"(proxy:"refresh-server-ip-interval,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
