// Arbitrary bytes as the first bytes of an HTTP request.

#include <cstddef>
#include <cstdint>

#include "common/addr.hpp"
#include "component/sniffer/sniff.hpp"

using namespace korvel::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = SniffHTTP(Bytes(data, size));
  // A name is never empty, never an address, and always lower case.
  if (r) {
    if (r->empty() || korvel::IpAddr::Parse(*r)) __builtin_trap();
    for (char c : *r) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }
  (void)IsDomainName(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
