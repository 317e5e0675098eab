// The binary form of an IpCidrSet read from untrusted bytes: refused or answering safely.
#include <cstddef>
#include <cstdint>
#include <string>

#include "component/cidr/ip_cidr_set.hpp"

using namespace korvel;

// Checks an accepted set against itself: listed prefixes must be contained, and its written form
// must survive another read and write.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = cidr::ReadIpCidrSet(std::span<const uint8_t>(data, size));
  if (!set) return 0;
  (void)set->IsContainForString("10.1.2.3");
  (void)set->IsContainForString("2001:db8::1");
  size_t n = 0;
  set->Foreach([&](const Prefix& p) {
    if (!set->IsContain(p.Addr)) __builtin_trap();
    // True for the first 4095 prefixes, false at the 4096th.
    return ++n < 4096;
  });
  std::string bin = set->ToBin();
  auto again = cidr::ReadIpCidrSet(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()));
  // Compares with the first written form, not the input, so input bytes that differ from it are no
  // failure.
  if (!again || again->ToBin() != bin) __builtin_trap();
  return 0;
}
