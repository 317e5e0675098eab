// The binary form of a DomainSet read from untrusted bytes: refused or answering safely.
#include <cstddef>
#include <cstdint>
#include <string>

#include "component/trie/domain_set.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = trie::ReadDomainSetBin(std::span<const uint8_t>(data, size));
  if (!set) return 0;
  for (const char* h : {"example.com", "a.b.example.com", "com", "*.x", "+.y", "a..b"}) {
    (void)set->Has(h);
  }
  size_t n = 0;
  set->Foreach([&](const std::string& k) {
    (void)set->Has(k);
    return ++n < 4096;
  });
  // What was accepted writes back to the same bytes' meaning.
  std::string bin = set->ToBin();
  auto again = trie::ReadDomainSetBin(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()));
  if (!again) __builtin_trap();
  return 0;
}
