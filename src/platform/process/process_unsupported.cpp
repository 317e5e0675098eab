// Platforms whose system side of process lookup is not written yet (Windows: the table search
// is in windows_tables.cpp, the calls that fetch the tables are still to come). Every lookup
// fails clearly, so process rules simply do not match.
#include "platform/process/process.hpp"

namespace korvel::platform {

Result<ProcessOwner> FindProcessOwner(std::string_view network, const IpAddr&, uint16_t,
                                      std::span<const AddrPort>) {
  if (network != "tcp" && network != "udp") return Fail(kErrInvalidNetwork);
  return Fail(kErrProcessLookupUnsupported);
}

}  // namespace korvel::platform
