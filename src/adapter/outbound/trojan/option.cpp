/*
 * Describes the Trojan settings to the structure library as field tables, which tie a config key
 * such as "ss-opts" to a struct member. TrojanOption holds TrojanSSOption as an optional nested
 * record, so the two tables describe an outer level and an inner one.
 */
#include "adapter/outbound/trojan/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Password here is the key inside "ss-opts", separate from the top-level "password" of
// TrojanOption.
const structure::Fields<TrojanSSOption>& TrojanSSOption::Fields() {
  using T = TrojanSSOption;
  // Built on the first call and kept for the life of the program, so the returned reference never
  // dangles.
  static const structure::Fields<T> f{
      structure::Field("Enabled", &T::Enabled, R"(proxy:"enabled,omitempty")"),
      structure::Field("Method", &T::Method, R"(proxy:"method,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
  };
  return f;
}

// The tags for name, server, port and password lack omitempty. The embedded Basic and TLSOpts have
// no key of their own; their keys sit beside "name" and must not clash with it or its neighbours.
const structure::Fields<TrojanOption>& TrojanOption::Fields() {
  using T = TrojanOption;
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Password", &T::Password, R"(proxy:"password")"),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("Network", &T::Network, R"(proxy:"network,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Field("RealityOpts", &T::RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      structure::Field("GrpcOpts", &T::GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
      structure::Field("WSOpts", &T::WSOpts, R"(proxy:"ws-opts,omitempty")"),
      structure::Field("SSOpts", &T::SSOpts, R"(proxy:"ss-opts,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
