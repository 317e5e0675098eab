#pragma once
// Factory registries of the configuration parser, one per kind of free-form entry besides
// proxies (adapter::ParseProxy builds those): proxy-group types, proxy-provider and
// rule-provider types, listener types, and the DNS and sniffer sections. Each subsystem registers its constructors once at start-up (see
// RegisterBuiltinFactories); the parser looks them up by the entry's type text, and an entry
// whose kind has no factory fails with an error naming the kind and the key path.
//
// Registration happens before any parse; lookups are then read-only and thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/value/value.hpp"
#include "constant/adapter.hpp"
#include "adapter/outboundgroup/parser.hpp"
#include "adapter/provider/parse.hpp"
#include "constant/provider.hpp"
#include "constant/rule_provider.hpp"
#include "listener/registry.hpp"

namespace korvel::config {

// One "listeners" entry to a listener (built, not started).
using ListenerFactory =
    std::function<Result<listener::InboundListenerPtr>(const value::Value& mapping)>;
// Groups receive the outbounds and providers built so far (and may add their implicit
// provider); proxy providers the tunnel and the executor they run on.
using GroupFactory = std::function<Result<constant::ProxyAdapterPtr>(
    const value::Value& mapping, outboundgroup::GroupContext& ctx)>;
using ProxyProviderFactory = std::function<Result<constant::ProxyProviderPtr>(
    std::string_view name, const value::Value& mapping, const provider::ParseEnv& env)>;
using ProviderFactory = std::function<Status(std::string_view name, const value::Value& mapping)>;
// A "rule-providers" entry to a provider (built, not loaded).
using RuleProviderFactory = std::function<Result<constant::RuleProviderPtr>(
    std::string_view name, const value::Value& mapping)>;

enum class FactoryKind { kProxy, kGroup, kProxyProvider, kRuleProvider, kListener };

void RegisterGroupType(std::string type, GroupFactory f);
void RegisterProxyProviderType(std::string type, ProxyProviderFactory f);
void RegisterRuleProviderType(std::string type, RuleProviderFactory f);
void RegisterListenerType(std::string type, ListenerFactory f);

const GroupFactory* FindGroupType(std::string_view type);
const ProxyProviderFactory* FindProxyProviderType(std::string_view type);
const RuleProviderFactory* FindRuleProviderType(std::string_view type);
const ListenerFactory* FindListenerType(std::string_view type);

// Whether the DNS section has an implementation in this build.
void RegisterDNS();
bool HasDNS();

// The factories this build carries: groups "select", "url-test", "fallback" and
// "load-balance", proxy providers "http", "file" and "inline", rule providers "file", "http"
// and "inline", listeners "http", "socks", "mixed", "redir", "tproxy" and "tunnel". Idempotent.
void RegisterBuiltinFactories();

}  // namespace korvel::config
