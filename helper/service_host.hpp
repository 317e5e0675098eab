#pragma once
// How the helper runs as a system service. On Linux it is a plain daemon in the foreground:
// SIGTERM (and SIGINT) is the service's Stop control and ends the process at once with status
// 0, leaving a running core alone. The Windows service dispatcher is a ServiceHost too; it has
// no implementation yet.

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace korvel::helper {

inline constexpr std::string_view kServiceName = "VelmoraHelperService";

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Runs service_main as the service `name` until it returns or the service is stopped.
  virtual Status Run(std::string_view name, const std::function<Status()>& service_main) = 0;
};

// The host of this platform.
std::unique_ptr<ServiceHost> MakeServiceHost();

}  // namespace korvel::helper
