// DHCP replies as a network hands them to the DHCP client: read or refused, never a crash.
#include <cstdint>
#include <span>

#include "dns/dhcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = korvel::dns::ParseDHCPReply(std::span<const uint8_t>(data, size));
  if (r) (void)r->DNS.size();
  return 0;
}
