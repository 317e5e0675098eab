/*
 * Ties the configuration keys of one proxy entry to the members of SnellOption, with the shared
 * basic options embedded beside them.
 */
#include "adapter/outbound/snell/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

const structure::Fields<SnellOption>& SnellOption::Fields() {
  using T = SnellOption;
  // Built at the first call and shared by reference afterwards; the language makes this
  // initialization happen once even with concurrent callers. A new member needs its own entry here
  // to be filled.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("PSK", &T::PSK, R"(proxy:"psk")"),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("Version", &T::Version, R"(proxy:"version,omitempty")"),
      structure::Field("Reuse", &T::Reuse, R"(proxy:"reuse,omitempty")"),
      structure::Field("ObfsOpts", &T::ObfsOpts, R"(proxy:"obfs-opts,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
