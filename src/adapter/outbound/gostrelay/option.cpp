/*
 * Ties the configuration keys of a gost-relay entry to the members of its option record, as a
 * table of key names and member pointers.
 */
#include "adapter/outbound/gostrelay/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

const structure::Fields<GostRelayOption>& GostRelayOption::Fields() {
  using T = GostRelayOption;
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe, and the returned reference stays valid. Name, server and port lack omitempty
  // because they are required. A new member needs its own row to get a key.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Forward", &T::Forward, R"(proxy:"forward,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
      structure::Field("Mux", &T::Mux, R"(proxy:"mux,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Field("Username", &T::Username, R"(proxy:"username,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
