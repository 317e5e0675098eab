/*
 * Ties the MasqueOption members to their configuration keys in one table, built on the first call
 * and shared by later ones.
 */
#include "adapter/outbound/masque/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Besides name, server and port, both private-key and public-key lack omitempty.
const structure::Fields<MasqueOption>& MasqueOption::Fields() {
  using T = MasqueOption;
  // skip-cert-verify is listed directly instead of embedding TLSCertOption. That type has a
  // private-key of its own, which would meet the required private-key of this record. udp is false
  // when left out, and NewMasque passes that value on. ip and ipv6 are separate optional texts, so
  // either may be given alone.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("PrivateKey", &T::PrivateKey, R"(proxy:"private-key")"),
      structure::Field("PublicKey", &T::PublicKey, R"(proxy:"public-key")"),
      structure::Field("IP", &T::IP, R"(proxy:"ip,omitempty")"),
      structure::Field("IPv6", &T::IPv6, R"(proxy:"ipv6,omitempty")"),
      structure::Field("URI", &T::URI, R"(proxy:"uri,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Field("MTU", &T::MTU, R"(proxy:"mtu,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("HandshakeTimeout", &T::HandshakeTimeout,
                       R"(proxy:"handshake-timeout,omitempty")"),
      structure::Field("SkipCertVerify", &T::SkipCertVerify,
                       R"(proxy:"skip-cert-verify,omitempty")"),
      structure::Field("Network", &T::Network, R"(proxy:"network,omitempty")"),
      structure::Field("CongestionController", &T::CongestionController,
                       R"(proxy:"congestion-controller,omitempty")"),
      structure::Field("Cwnd", &T::Cwnd, R"(proxy:"cwnd,omitempty")"),
      structure::Field("BBRProfile", &T::BBRProfile, R"(proxy:"bbr-profile,omitempty")"),
      structure::Field("RemoteDNSResolve", &T::RemoteDNSResolve,
                       R"(proxy:"remote-dns-resolve,omitempty")"),
      structure::Field("DNS", &T::DNS, R"(proxy:"dns,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
