// The cache file's values come back from disk, where a damaged or foreign file may hold
// anything: decode whatever is there, and whatever decodes must encode to bytes that decode
// to the same record.

#include <cstddef>
#include <cstdint>
#include <span>

#include "component/cachefile/records.hpp"

using namespace korvel::cachefile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto e = DecodeEtagWithHash(in)) {
    auto again = DecodeEtagWithHash(AsBytes(EncodeEtagWithHash(*e)));
    if (!again || !(*again == *e)) __builtin_trap();
  }
  if (auto s = DecodeStorageData(in)) {
    auto again = DecodeStorageData(AsBytes(EncodeStorageData(*s)));
    if (!again || !(*again == *s)) __builtin_trap();
  }
  return 0;
}
