/*
 * Maps ShadowSocksROption to its proxy keys with a table that is created on the first Fields()
 * call and shared from then on. Basic is embedded and so has no key of its own here.
 */
#include "adapter/outbound/ssr/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// The obfs and protocol keys are tagged without omitempty, but their companions obfs-param and
// protocol-param carry it, so a record may name a method and leave its parameter empty.
const structure::Fields<ShadowSocksROption>& ShadowSocksROption::Fields() {
  using T = ShadowSocksROption;
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Password", &T::Password, R"(proxy:"password")"),
      structure::Field("Cipher", &T::Cipher, R"(proxy:"cipher")"),
      structure::Field("Obfs", &T::Obfs, R"(proxy:"obfs")"),
      structure::Field("ObfsParam", &T::ObfsParam, R"(proxy:"obfs-param,omitempty")"),
      structure::Field("Protocol", &T::Protocol, R"(proxy:"protocol")"),
      structure::Field("ProtocolParam", &T::ProtocolParam, R"(proxy:"protocol-param,omitempty")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
