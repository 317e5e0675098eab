/*
 * Maps TrustTunnel config keys to the members of TrustTunnelOption through one table built on
 * first use. The table is the link between the text keys and the struct, so a member added to the
 * struct has no key until it is entered here too.
 */
#include "adapter/outbound/trusttunnel/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Username and password carry omitempty, unlike name, server and port, so a record without
// credentials still fits the table. Basic and TLSOpts are embedded, which puts their keys at the
// same level as these.
const structure::Fields<TrustTunnelOption>& TrustTunnelOption::Fields() {
  using T = TrustTunnelOption;
  // The member pointers are checked by the compiler, but the key strings are not: a mistyped key
  // still compiles and simply names another setting.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Username", &T::Username, R"(proxy:"username,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("HealthCheck", &T::HealthCheck, R"(proxy:"health-check,omitempty")"),
      structure::Field("QUIC", &T::QUIC, R"(proxy:"quic,omitempty")"),
      structure::Field("CongestionController", &T::CongestionController,
                       R"(proxy:"congestion-controller,omitempty")"),
      structure::Field("Cwnd", &T::Cwnd, R"(proxy:"cwnd,omitempty")"),
      structure::Field("BBRProfile", &T::BBRProfile, R"(proxy:"bbr-profile,omitempty")"),
      structure::Field("MaxConnections", &T::MaxConnections,
                       R"(proxy:"max-connections,omitempty")"),
      structure::Field("MinStreams", &T::MinStreams, R"(proxy:"min-streams,omitempty")"),
      structure::Field("MaxStreams", &T::MaxStreams, R"(proxy:"max-streams,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
