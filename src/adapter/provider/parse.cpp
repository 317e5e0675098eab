/*
 * Turns one provider's configuration mapping into a provider object that is built but idle. The
 * mapping is decoded into plain structs whose tables tie members to keys; from these come, in
 * turn, the health check, the content parser and, depending on the type, either an inline provider
 * made straight from its payload or a vehicle that reads the proxies from a file or a URL. A step
 * that reports an error ends the work before any provider exists. For http, the download callback
 * and the provider share one subscription state, so figures from a response header reach the
 * provider.
 */
#include "adapter/provider/parse.hpp"

#include "adapter/provider/content.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/provider/proxy_set.hpp"
#include "component/cachefile/cachefile.hpp"
#include "constant/path.hpp"
#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "component/cidr/int_ranges.hpp"

namespace korvel::provider {

namespace {

// A 0 here is not the final value: ParseProxyProvider turns an enabled check's interval of 0 into
// 300 seconds, and HealthCheckOptions takes a timeout of 0 as 5000 ms.
struct healthCheckDoc {
  bool Enable = false;
  std::string Url;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static const structure::Fields<healthCheckDoc>& Fields() {
    using T = healthCheckDoc;
    // Built on the first call and reused afterwards. Initialisation of a local static is
    // thread-safe, and the reference returned outlives the call.
    static const structure::Fields<T> f{
        structure::Field("Enable", &T::Enable, R"(provider:"enable")"),
        structure::Field("Url", &T::Url, R"(provider:"url,omitempty")"),
        structure::Field("Interval", &T::Interval, R"(provider:"interval,omitempty")"),
        structure::Field("Timeout", &T::Timeout, R"(provider:"timeout,omitempty")"),
        structure::Field("Lazy", &T::Lazy, R"(provider:"lazy,omitempty")"),
        structure::Field("ExpectedStatus", &T::ExpectedStatus,
                         R"(provider:"expected-status,omitempty")"),
    };
    return f;
  }
};

// One renaming step of an override; toOverride moves both texts into the provider's own rule type.
struct nameRuleDoc {
  std::string Pattern;
  std::string Target;
  static const structure::Fields<nameRuleDoc>& Fields() {
    using T = nameRuleDoc;
    static const structure::Fields<T> f{
        structure::Field("Pattern", &T::Pattern, R"(provider:"pattern")"),
        structure::Field("Target", &T::Target, R"(provider:"target")"),
    };
    return f;
  }
};

// Every member is optional so that "not set" stays distinct from a set false, 0 or empty text;
// toOverride carries the unset state through unchanged.
struct overrideDoc {
  std::optional<bool> TFO, MPTCP, UDP, UDPOverTCP, SkipCertVerify;
  std::optional<std::string> Up, Down, DialerProxy, Interface, IPVersion;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> AdditionalPrefix, AdditionalSuffix;
  std::optional<std::vector<nameRuleDoc>> ProxyName;
  static const structure::Fields<overrideDoc>& Fields() {
    using T = overrideDoc;
    static const structure::Fields<T> f{
        structure::Field("TFO", &T::TFO, R"(provider:"tfo,omitempty")"),
        structure::Field("MPTCP", &T::MPTCP, R"(provider:"mptcp,omitempty")"),
        structure::Field("UDP", &T::UDP, R"(provider:"udp,omitempty")"),
        structure::Field("UDPOverTCP", &T::UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")"),
        structure::Field("SkipCertVerify", &T::SkipCertVerify,
                         R"(provider:"skip-cert-verify,omitempty")"),
        structure::Field("Up", &T::Up, R"(provider:"up,omitempty")"),
        structure::Field("Down", &T::Down, R"(provider:"down,omitempty")"),
        structure::Field("DialerProxy", &T::DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
        structure::Field("Interface", &T::Interface, R"(provider:"interface-name,omitempty")"),
        structure::Field("IPVersion", &T::IPVersion, R"(provider:"ip-version,omitempty")"),
        structure::Field("RoutingMark", &T::RoutingMark, R"(provider:"routing-mark,omitempty")"),
        structure::Field("AdditionalPrefix", &T::AdditionalPrefix,
                         R"(provider:"additional-prefix,omitempty")"),
        structure::Field("AdditionalSuffix", &T::AdditionalSuffix,
                         R"(provider:"additional-suffix,omitempty")"),
        structure::Field("ProxyName", &T::ProxyName, R"(provider:"proxy-name,omitempty")"),
    };
    return f;
  }
};

// Holds the keys of all provider types together. Which of them matter is decided in
// ParseProxyProvider: an inline provider, for example, returns before path, url or header are
// looked at.
struct providerDoc {
  std::string Type;
  std::string Path;
  std::string Url;
  std::string Proxy;
  int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  // Optional because absence is handled by type: inline parses a null value in its place, while
  // file and http skip parsing when it is absent or null.
  std::optional<value::Value> Payload;
  std::string AgeSecretKey;
  healthCheckDoc HealthCheck;
  overrideDoc Override;
  structure::OrderedMap<std::string, std::vector<std::string>> Header;
  static const structure::Fields<providerDoc>& Fields() {
    using T = providerDoc;
    static const structure::Fields<T> f{
        structure::Field("Type", &T::Type, R"(provider:"type")"),
        structure::Field("Path", &T::Path, R"(provider:"path,omitempty")"),
        structure::Field("Url", &T::Url, R"(provider:"url,omitempty")"),
        structure::Field("Proxy", &T::Proxy, R"(provider:"proxy,omitempty")"),
        structure::Field("Interval", &T::Interval, R"(provider:"interval,omitempty")"),
        structure::Field("Filter", &T::Filter, R"(provider:"filter,omitempty")"),
        structure::Field("ExcludeFilter", &T::ExcludeFilter,
                         R"(provider:"exclude-filter,omitempty")"),
        structure::Field("ExcludeType", &T::ExcludeType, R"(provider:"exclude-type,omitempty")"),
        structure::Field("DialerProxy", &T::DialerProxy, R"(provider:"dialer-proxy,omitempty")"),
        structure::Field("SizeLimit", &T::SizeLimit, R"(provider:"size-limit,omitempty")"),
        structure::Field("Payload", &T::Payload, R"(provider:"payload,omitempty")"),
        structure::Field("AgeSecretKey", &T::AgeSecretKey,
                         R"(provider:"age-secret-key,omitempty")"),
        structure::Field("HealthCheck", &T::HealthCheck, R"(provider:"health-check,omitempty")"),
        structure::Field("Override", &T::Override, R"(provider:"override,omitempty")"),
        structure::Field("Header", &T::Header, R"(provider:"header,omitempty")"),
    };
    return f;
  }
};

// Takes its argument by value so that the texts can be moved out of it; the flags and the routing
// mark are plain copies.
Override toOverride(overrideDoc d) {
  Override o;
  o.TFO = d.TFO;
  o.MPTCP = d.MPTCP;
  o.UDP = d.UDP;
  o.UDPOverTCP = d.UDPOverTCP;
  o.SkipCertVerify = d.SkipCertVerify;
  o.Up = std::move(d.Up);
  o.Down = std::move(d.Down);
  o.DialerProxy = std::move(d.DialerProxy);
  o.Interface = std::move(d.Interface);
  o.IPVersion = std::move(d.IPVersion);
  o.RoutingMark = d.RoutingMark;
  o.AdditionalPrefix = std::move(d.AdditionalPrefix);
  o.AdditionalSuffix = std::move(d.AdditionalSuffix);
  if (d.ProxyName) {
    // The rules keep the order in which they were configured.
    for (auto& r : *d.ProxyName) o.ProxyName.push_back({std::move(r.Pattern), std::move(r.Target)});
  }
  return o;
}

}  // namespace

// The name is only viewed, so whatever outlives this call must hold its own copy. The order of the
// steps decides which error is reported when an entry has several faults.
Result<constant::ProxyProviderPtr> ParseProxyProvider(std::string_view name,
                                                      const value::Value& mapping,
                                                      const ParseEnv& env) {
  providerDoc doc;
  if (auto st = structure::ProviderDecoder().Decode(mapping, doc); !st) return Fail(st.error());

  // Parsed even when the health check is disabled, so a malformed status text fails the provider
  // either way.
  auto ranges = cidr::NewUnsignedRanges<uint16_t>(doc.HealthCheck.ExpectedStatus);
  if (!ranges) return Fail(ranges.error());
  int64_t interval = 0;
  // An enabled check with interval 60 runs every 60 seconds, and one without an interval every
  // 300. A disabled check keeps 0, which makes HealthCheck::Auto false, so BaseProvider::Initial
  // starts no loop unless a registration has supplied an interval.
  if (doc.HealthCheck.Enable) interval = doc.HealthCheck.Interval ? doc.HealthCheck.Interval : 300;
  constant::StatusRanges expected;
  for (const auto& r : ranges->Ranges()) expected.emplace_back(r.Start, r.End);

  HealthCheckOptions hco;
  hco.Url = doc.HealthCheck.Url;
  hco.TimeoutMs = doc.HealthCheck.Timeout;
  hco.Interval = std::chrono::seconds(interval);
  hco.Lazy = doc.HealthCheck.Lazy;
  hco.Expected = std::move(expected);
  hco.Executor = env.Executor;
  // No proxies are known yet. For an inline provider, BaseProvider's constructor passes the list
  // on once it has one.
  auto hc = HealthCheck::New(nullptr, std::move(hco));

  ContentOptions co;
  co.ProviderName = std::string(name);
  co.Tunnel = env.Tunnel;
  co.Filter = doc.Filter;
  co.ExcludeFilter = doc.ExcludeFilter;
  co.ExcludeType = doc.ExcludeType;
  co.DialerProxy = doc.DialerProxy;
  // Override is the one member moved out of doc; the type, payload, path and the rest are still
  // read below.
  co.Override = toOverride(std::move(doc.Override));
  co.AgeSecretKey = doc.AgeSecretKey;
  // Created before the type is examined, so a bad filter is reported ahead of an unsupported type.
  auto parser = ContentParser::New(std::move(co));
  if (!parser) return Fail(parser.error());

  if (doc.Type == "inline") {
    auto proxies = parser->ParseList(doc.Payload ? *doc.Payload : value::Value());
    if (!proxies) return Fail(proxies.error());
    auto list = std::make_shared<const constant::ProxyList>(std::move(*proxies));
    return constant::ProxyProviderPtr(
        std::make_shared<InlineProvider>(std::string(name), std::move(list), std::move(hc)));
  }
  // With this test done, the else branch further down can take every type other than "file" to be
  // http.
  if (doc.Type != "file" && doc.Type != "http") {
    return Fail(Errorf("%w: %s", kErrUnsupportVehicleType, doc.Type));
  }

  constant::ProxyListPtr initial;
  // This list lets a file or http provider begin with proxies before its vehicle has delivered
  // any. A payload that fails to parse fails the whole provider instead of being dropped.
  if (doc.Payload && !(*doc.Payload)->IsNull()) {
    auto proxies = parser->ParseList(*doc.Payload);
    if (!proxies) return Fail(proxies.error());
    initial = std::make_shared<const constant::ProxyList>(std::move(*proxies));
  }
  auto subscription = std::make_shared<SubscriptionState>();
  resource::VehiclePtr vehicle;
  std::string path;
  if (!doc.Path.empty()) {
    // The check looks at the resolved path, the same string the vehicle receives, not at the text
    // as configured.
    path = constant::Resolve(doc.Path);
    if (!constant::IsSafePath(path)) return Fail(constant::ErrNotSafePath(path));
  }
  if (doc.Type == "file") {
    vehicle = std::make_shared<resource::FileVehicle>(path);
  } else {
    // Without a configured path the file's place is derived from the URL and not from the
    // provider's name, so renaming the provider keeps the same file.
    if (path.empty()) path = constant::GetPathByHash("proxies", doc.Url);
    resource::HTTPVehicleOptions vo;
    vo.Url = doc.Url;
    vo.Path = path;
    vo.Proxy = doc.Proxy;
    for (const auto& [k, v] : doc.Header) vo.Header[k] = v;
    vo.Timeout = std::chrono::seconds(20);
    vo.SizeLimit = doc.SizeLimit;
    std::string pdName(name);
    // Runs on later responses, long after this call has returned, hence the owned copy of the name
    // and the shared reference to the state. That reference also stays valid when the local
    // pointer is moved into the options below.
    vo.InRead = [pdName, subscription](const resource::HttpResponse& r) {
      std::string info = r.Header("subscription-userinfo");
      // A response without the header leaves the figures of an earlier one in place.
      if (info.empty()) return;
      // The cache receives the raw header text, the shared state its parsed form.
      cachefile::Cache().SetSubscriptionInfo(pdName, info);
      subscription->Set(ParseSubscriptionInfo(info));
    };
    vehicle = std::make_shared<resource::HTTPVehicle>(std::move(vo));
  }
  // The parser and the health check are moved only here, after their last use. A negative interval
  // becomes 0.
  ProxySetOptions so{.Name = std::string(name),
                     .Interval = std::chrono::seconds(std::max<int64_t>(0, doc.Interval)),
                     .Vehicle = std::move(vehicle),
                     .Parser = std::move(*parser),
                     .Check = std::move(hc),
                     .Initial = std::move(initial),
                     .Subscription = std::move(subscription),
                     .Executor = env.Executor};
  return constant::ProxyProviderPtr(ProxySetProvider::New(std::move(so)));
}

}  // namespace korvel::provider
