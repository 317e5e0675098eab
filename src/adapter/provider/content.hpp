#pragma once
// A provider's content to proxies: age-armored content is decrypted first; then the bytes are
// read as a YAML document with a "proxies" list, or else as share links (one per line,
// possibly base64 as a whole); the maps are filtered by name and type, get the provider's
// dialer-proxy and overrides, and are built with ParseProxy under the provider's name.
//
// Filters: with several "filter" expressions (separated by "`"), the proxies matching the
// first come first (in content order), then those matching only the second, and so on; a
// proxy is taken once. "exclude-filter" expressions and "exclude-type" names (separated by
// "|", any case) drop maps before they are built, so filtered proxies cost nothing.
//
// Immutable after New; Parse is reentrant.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/provider/age.hpp"
#include "common/error.hpp"
#include "common/value/value.hpp"
#include "constant/provider.hpp"
#include "rules/common/regex.hpp"

namespace korvel::constant {
class Tunnel;
}

namespace korvel::provider {

// The "override" keys; each one present is written into every proxy map.
struct Override {
  std::optional<bool> TFO, MPTCP, UDP, UDPOverTCP, SkipCertVerify;
  std::optional<std::string> Up, Down, DialerProxy, Interface, IPVersion;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> AdditionalPrefix, AdditionalSuffix;
  struct NameRule {
    std::string Pattern;
    std::string Target;
  };
  std::vector<NameRule> ProxyName;
  bool Empty() const;
};

struct ContentOptions {
  std::string ProviderName;
  constant::Tunnel* Tunnel = nullptr;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  provider::Override Override;
  std::string AgeSecretKey;
};

class ContentParser {
 public:
  // "invalid filter regex: %w", "invalid excludeFilter regex: %w", "invalid age-secret-key:
  // %w", and a proxy-name pattern that does not compile.
  static Result<ContentParser> New(ContentOptions opts);

  Result<constant::ProxyList> Parse(std::string_view bytes) const;
  // The same steps over an already read list of proxy maps (an inline "payload").
  Result<constant::ProxyList> ParseList(const value::Value& list) const;

 private:
  struct nameRule {
    rules::Regex Pattern;
    std::string Target;
  };
  Result<value::Value> overridden(const value::Value& m, size_t index) const;

  ContentOptions o_;
  std::vector<rules::Regex> filters_;
  std::vector<rules::Regex> excludes_;
  std::vector<std::string> excludeTypes_;
  std::vector<nameRule> nameRules_;
  std::vector<AgeIdentity> identities_;
};

}  // namespace korvel::provider
