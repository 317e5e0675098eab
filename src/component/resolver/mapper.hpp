#pragma once
// The host mapper: the DNS subsystem's record of which host name stands behind an address
// it answered (fake-IP pools in fake-ip mode, answers seen in fake-ip and redir-host modes),
// as the tunnel asks it to give a connection its name back.
//
// Thread-safe. The current mapper is replaced whole by the configuration apply; none while
// DNS is off or in normal mode (MappingEnabled then costs one atomic load).

#include <memory>
#include <optional>
#include <string>

#include "common/addr.hpp"

namespace korvel::resolver {

class HostMapper {
 public:
  virtual ~HostMapper() = default;
  // fake-ip or redir-host mode.
  virtual bool MappingEnabled() const = 0;
  // The address lies in a fake-IP range (fake-ip mode only).
  virtual bool IsFakeIP(const IpAddr& ip) const = 0;
  // The host behind the address: fake-IP pools first, then the answers seen.
  virtual std::optional<std::string> FindHostByIP(const IpAddr& ip) = 0;
};
using HostMapperPtr = std::shared_ptr<HostMapper>;

void SetHostMapper(HostMapperPtr m);
// The current mapper when mapping is enabled, else null.
HostMapperPtr MappingHostMapper();
HostMapperPtr CurrentHostMapper();
// FindHostByIP of the current mapper (nullopt when there is none).
std::optional<std::string> FindHostByIP(const IpAddr& ip);

}  // namespace korvel::resolver
