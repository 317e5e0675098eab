/*
 * Ties the configuration keys of one proxy entry to the members of Socks5Option, with basic and
 * TLS options embedded at the same level.
 */
#include "adapter/outbound/socks5/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

const structure::Fields<Socks5Option>& Socks5Option::Fields() {
  using T = Socks5Option;
  // Built once, at the first call, and returned by reference from then on, so callers must not
  // expect a private copy.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Username", &T::Username, R"(proxy:"username,omitempty")"),
      structure::Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
      structure::Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Embed(&T::TLSOpts),
  };
  return f;
}

}  // namespace korvel::outbound
