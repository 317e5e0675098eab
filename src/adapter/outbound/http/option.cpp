/*
 * Maps the HttpOption members to their configuration keys in one table that is built on first use.
 */
#include "adapter/outbound/http/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

const structure::Fields<HttpOption>& HttpOption::Fields() {
  using T = HttpOption;
  // Basic and TLSOpts get no key here; BasicOption::Fields and TLSCertOption::Fields list theirs.
  // Only name, server and port lack omitempty.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Username", &T::Username, R"(proxy:"username,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("Headers", &T::Headers, R"(proxy:"headers,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
