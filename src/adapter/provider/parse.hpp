#pragma once
// ParseProxyProvider: one "proxy-providers" entry to a provider (built, nothing loaded or
// started: Initial does that when the configuration is applied).
//
//   type: http | file | inline
//   path, url, proxy, interval, size-limit, header       (http and file)
//   payload                                              (inline: the list; others: a first list)
//   filter, exclude-filter, exclude-type, dialer-proxy, override, age-secret-key
//   health-check: {enable, url, interval, timeout, lazy, expected-status}
//
// Errors: the decoder's, "invalid filter regex: %w", "invalid excludeFilter regex: %w",
// "invalid age-secret-key: %w", the path check's, "unsupport vehicle type: %s", and the
// content parser's for a "payload".

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/value/value.hpp"
#include "constant/provider.hpp"

namespace korvel::constant {
class Tunnel;
}

namespace korvel::provider {

struct ParseEnv {
  constant::Tunnel* Tunnel = nullptr;  // where the proxies' dialer-proxy names are looked up
  boost::asio::any_io_executor Executor;  // health checks and refreshes
};

Result<constant::ProxyProviderPtr> ParseProxyProvider(std::string_view name,
                                                      const value::Value& mapping,
                                                      const ParseEnv& env);

inline const Error kErrUnsupportVehicleType{"unsupport vehicle type"};

}  // namespace korvel::provider
