/*
 * Holds the key tables for the hysteria2 record and for its nested realm record. The outer table
 * refers to the inner type through the realm-opts entry, and each table is built once, on the
 * first call of its Fields().
 */
#include "adapter/outbound/hysteria2/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// The realm record repeats sni, alpn and the certificate keys of the outer record. They do not
// clash, because these sit under realm-opts while the outer ones sit at the top level of the proxy
// entry.
const structure::Fields<Hysteria2RealmOption>& Hysteria2RealmOption::Fields() {
  using T = Hysteria2RealmOption;
  // Every key here is optional, so an empty realm-opts block leaves enable false and the texts and
  // lists empty.
  static const structure::Fields<T> f{
      structure::Field("Enable", &T::Enable, R"(proxy:"enable,omitempty")"),
      structure::Field("ServerURL", &T::ServerURL, R"(proxy:"server-url,omitempty")"),
      structure::Field("Token", &T::Token, R"(proxy:"token,omitempty")"),
      structure::Field("RealmID", &T::RealmID, R"(proxy:"realm-id,omitempty")"),
      structure::Field("StunServers", &T::StunServers, R"(proxy:"stun-servers,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
  };
  return f;
}

// Unlike in the hysteria table, up and down are optional here, and HopInterval is text instead of
// an integer. The two records cannot share one table even where the key names agree.
const structure::Fields<Hysteria2Option>& Hysteria2Option::Fields() {
  using T = Hysteria2Option;
  // Just name and server lack omitempty. A missing number stays 0, the same as an explicit 0, so
  // code reading the record cannot tell the two apart. RealmOpts and ECHOpts are std::optional and
  // do keep that difference. The four receive windows are unsigned 64-bit, unlike the other
  // numbers, which are int.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port,omitempty")"),
      structure::Field("Ports", &T::Ports, R"(proxy:"ports,omitempty")"),
      structure::Field("HopInterval", &T::HopInterval, R"(proxy:"hop-interval,omitempty")"),
      structure::Field("Up", &T::Up, R"(proxy:"up,omitempty")"),
      structure::Field("Down", &T::Down, R"(proxy:"down,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Field("Obfs", &T::Obfs, R"(proxy:"obfs,omitempty")"),
      structure::Field("ObfsPassword", &T::ObfsPassword, R"(proxy:"obfs-password,omitempty")"),
      structure::Field("ObfsMinPacketSize", &T::ObfsMinPacketSize,
                       R"(proxy:"obfs-min-packet-size,omitempty")"),
      structure::Field("ObfsMaxPacketSize", &T::ObfsMaxPacketSize,
                       R"(proxy:"obfs-max-packet-size,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("Cwnd", &T::Cwnd, R"(proxy:"cwnd,omitempty")"),
      structure::Field("BBRProfile", &T::BBRProfile, R"(proxy:"bbr-profile,omitempty")"),
      structure::Field("UDPMTU", &T::UDPMTU, R"(proxy:"udp-mtu,omitempty")"),
      structure::Field("RealmOpts", &T::RealmOpts, R"(proxy:"realm-opts,omitempty")"),
      structure::Field("InitialStreamReceiveWindow", &T::InitialStreamReceiveWindow,
                       R"(proxy:"initial-stream-receive-window,omitempty")"),
      structure::Field("MaxStreamReceiveWindow", &T::MaxStreamReceiveWindow,
                       R"(proxy:"max-stream-receive-window,omitempty")"),
      structure::Field("InitialConnectionReceiveWindow", &T::InitialConnectionReceiveWindow,
                       R"(proxy:"initial-connection-receive-window,omitempty")"),
      structure::Field("MaxConnectionReceiveWindow", &T::MaxConnectionReceiveWindow,
                       R"(proxy:"max-connection-receive-window,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
