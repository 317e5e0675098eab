/*
 * Holds the key tables for the option records that several proxy types share, and for the small
 * direct and rematch records. Shared records are either embedded, which gives them no key of their
 * own, or placed under a named key as a nested block. A changed key here therefore affects each
 * record that embeds the type.
 */
#include "adapter/outbound/option.hpp"

#include "adapter/outbound/builtin_option.hpp"
#include "common/structure/structure.hpp"

namespace korvel::outbound {

// The tables in this file are function-local statics: built on first call, thread-safe in that
// step, and valid until the program ends.
const structure::Fields<BasicOption>& BasicOption::Fields() {
  using T = BasicOption;
  // The key need not follow the member name: Interface is read from interface-name. All six keys
  // are optional, so embedding this record adds no required key.
  static const structure::Fields<T> f{
      structure::Field("TFO", &T::TFO, R"(proxy:"tfo,omitempty")"),
      structure::Field("MPTCP", &T::MPTCP, R"(proxy:"mptcp,omitempty")"),
      structure::Field("Interface", &T::Interface, R"(proxy:"interface-name,omitempty")"),
      structure::Field("RoutingMark", &T::RoutingMark, R"(proxy:"routing-mark,omitempty")"),
      structure::Field("IPVersion", &T::IPVersion, R"(proxy:"ip-version,omitempty")"),
      structure::Field("DialerProxy", &T::DialerProxy, R"(proxy:"dialer-proxy,omitempty")"),
  };
  return f;
}

// A record that embeds this type must not have keys of the same names, private-key above all.
const structure::Fields<TLSCertOption>& TLSCertOption::Fields() {
  using T = TLSCertOption;
  static const structure::Fields<T> f{
      structure::Field("SkipCertVerify", &T::SkipCertVerify,
                       R"(proxy:"skip-cert-verify,omitempty")"),
      structure::Field("Fingerprint", &T::Fingerprint, R"(proxy:"fingerprint,omitempty")"),
      structure::Field("Certificate", &T::Certificate, R"(proxy:"certificate,omitempty")"),
      structure::Field("PrivateKey", &T::PrivateKey, R"(proxy:"private-key,omitempty")"),
  };
  return f;
}

// This record hangs under brutal-opts in SingMuxOption. Its enabled key is thus separate from the
// enabled key of the multiplexer.
const structure::Fields<BrutalOption>& BrutalOption::Fields() {
  using T = BrutalOption;
  static const structure::Fields<T> f{
      structure::Field("Enabled", &T::Enabled, R"(proxy:"enabled,omitempty")"),
      structure::Field("Up", &T::Up, R"(proxy:"up,omitempty")"),
      structure::Field("Down", &T::Down, R"(proxy:"down,omitempty")"),
  };
  return f;
}

const structure::Fields<SingMuxOption>& SingMuxOption::Fields() {
  using T = SingMuxOption;
  // Each key is optional, and brutal-opts is a nested block with its own table.
  static const structure::Fields<T> f{
      structure::Field("Enabled", &T::Enabled, R"(proxy:"enabled,omitempty")"),
      structure::Field("Protocol", &T::Protocol, R"(proxy:"protocol,omitempty")"),
      structure::Field("MaxConnections", &T::MaxConnections,
                       R"(proxy:"max-connections,omitempty")"),
      structure::Field("MinStreams", &T::MinStreams, R"(proxy:"min-streams,omitempty")"),
      structure::Field("MaxStreams", &T::MaxStreams, R"(proxy:"max-streams,omitempty")"),
      structure::Field("Padding", &T::Padding, R"(proxy:"padding,omitempty")"),
      structure::Field("Statistic", &T::Statistic, R"(proxy:"statistic,omitempty")"),
      structure::Field("OnlyTCP", &T::OnlyTCP, R"(proxy:"only-tcp,omitempty")"),
      structure::Field("BrutalOpts", &T::BrutalOpts, R"(proxy:"brutal-opts,omitempty")"),
  };
  return f;
}

const structure::Fields<DirectOption>& DirectOption::Fields() {
  using T = DirectOption;
  // Only name is required; the rest comes from the embedded BasicOption.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
  };
  return f;
}

const structure::Fields<RematchOption>& RematchOption::Fields() {
  using T = RematchOption;
  // Both targets are optional, and the table accepts a record with neither or with both.
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("TargetRematchName", &T::TargetRematchName,
                       R"(proxy:"target-rematch-name,omitempty")"),
      structure::Field("TargetSubRule", &T::TargetSubRule, R"(proxy:"target-sub-rule,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
