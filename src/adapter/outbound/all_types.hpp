#pragma once
// The proxy types this build knows, by their "type" text (matched exactly): each decodes a
// proxy map into its option record and builds the adapter. The list itself is
// all_types.cpp, one line per type.

#include <span>
#include <string_view>

#include "adapter/outbound/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

struct ProxyType {
  std::string_view Name;
  // caller: the values of BasicOption that do not come from the map.
  Result<constant::ProxyAdapterPtr> (*Build)(const value::Value& mapping,
                                             const BasicOption& caller);
};

std::span<const ProxyType> AllProxyTypes();
const ProxyType* FindProxyType(std::string_view name);

}  // namespace korvel::outbound
