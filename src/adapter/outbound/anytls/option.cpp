/*
 * Ties the members of AnyTLSOption to their keys in a proxy map, which lets the generic decoder
 * fill the record through member pointers. The dialing and certificate options are embedded, so
 * their own field tables supply those keys.
 */
#include "adapter/outbound/anytls/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// A new option needs both a struct member and an entry here, or its key never reaches the record.
const structure::Fields<AnyTLSOption>& AnyTLSOption::Fields() {
  using T = AnyTLSOption;
  // The function-local static is built once, on the first call and under the language's
  // thread-safe initialization, so the returned reference stays valid.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Password", &T::Password, R"(proxy:"password")"),
      structure::Field("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")"),
      structure::Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
      structure::Field("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      structure::Field("ClientFingerprint", &T::ClientFingerprint,
                       R"(proxy:"client-fingerprint,omitempty")"),
      structure::Embed(&T::TLSOpts),
      structure::Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
      structure::Field("IdleSessionCheckInterval", &T::IdleSessionCheckInterval,
                       R"(proxy:"idle-session-check-interval,omitempty")"),
      structure::Field("IdleSessionTimeout", &T::IdleSessionTimeout,
                       R"(proxy:"idle-session-timeout,omitempty")"),
      structure::Field("MinIdleSession", &T::MinIdleSession,
                       R"(proxy:"min-idle-session,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
