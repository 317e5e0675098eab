#pragma once
// ParseProxyGroup: one "proxy-groups" entry to a group. It may add the group's implicit
// provider (its own "proxies") to the provider table under the group's name, and registers
// the group's test URL with the providers it uses.
//
// The configuration builds groups in dependency order (ProxyGroupsDagSort): a group's
// "proxies" may name groups built before it; "use" names providers only.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/value/value.hpp"
#include "constant/adapter.hpp"
#include "constant/provider.hpp"

namespace korvel::outboundgroup {

// The keys every kind reads.
struct GroupOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string EmptyFallback;
};
// The option decoder's reading (tag "group", weak typing); its error as the decoder says.
Result<GroupOption> DecodeGroupOption(const value::Value& mapping);

struct GroupContext {
  const constant::ProxyTable& Proxies;
  constant::ProviderTable& Providers;
  const std::vector<std::string>& AllProxies;    // every configured proxy name, sorted
  const std::vector<std::string>& AllProviders;  // every provider name, sorted
  // Every group name of the document: a "use" that names one is refused whether or not that
  // group was built yet.
  const std::set<std::string, std::less<>>& GroupNames;
  boost::asio::any_io_executor Executor;
  size_t MaxConcurrentTests = 100;
};

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const value::Value& mapping, GroupContext& ctx);

inline const Error kErrUnsupportedType{"unsupported type"};
inline const Error kErrFormat{"format error"};
// The error for a "type" no kind answers to: "format error" when empty, the relay message
// for "relay", else "unsupported type: <type>".
Error UnsupportedType(std::string_view name, std::string_view type);

// Orders the group maps so that every group comes after the groups its "proxies" list;
// "ProxyGroup %s: %s" for a map that does not decode, "ProxyGroup %s: duplicate group name",
// and the loop message naming the groups of a loop.
Status ProxyGroupsDagSort(std::vector<value::Value>& groups);

}  // namespace korvel::outboundgroup
