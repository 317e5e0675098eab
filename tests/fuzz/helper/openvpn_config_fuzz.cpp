// The OpenVPN configuration check on arbitrary text. Besides not crashing: a configuration the
// check accepts has every block closed and every line accounted for, so a refused directive
// appended after it must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "openvpn_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string config(reinterpret_cast<const char*>(data), size);
  auto verdict = korvel::helper::CheckOpenVpnConfig(config);
  if (verdict) {
    auto extended = korvel::helper::CheckOpenVpnConfig(config + "\nup /bin/sh\n");
    if (extended) std::abort();
  }
  return 0;
}
