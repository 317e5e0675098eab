/*
 * Maps the keys of an "ss" proxy entry onto ShadowSocksOption for the structure decoder. Keys
 * tagged "omitempty" may be left out and keep the record's initial value; name, server, port,
 * password and cipher carry no such tag.
 */
#include "adapter/outbound/ss/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

const structure::Fields<ShadowSocksOption>& ShadowSocksOption::Fields() {
  using T = ShadowSocksOption;
  // Basic goes in through Embed, without a key of its own. The table is built on the first call,
  // and later calls return the same object.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Password", &T::Password, R"(proxy:"password")"),
      structure::Field("Cipher", &T::Cipher, R"(proxy:"cipher")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("Plugin", &T::Plugin, R"(proxy:"plugin,omitempty")"),
      structure::Field("PluginOpts", &T::PluginOpts, R"(proxy:"plugin-opts,omitempty")"),
      structure::Field("UDPOverTCP", &T::UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"),
      structure::Field("UDPOverTCPVersion", &T::UDPOverTCPVersion,
                       R"(proxy:"udp-over-tcp-version,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
