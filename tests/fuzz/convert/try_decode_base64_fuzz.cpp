// Base64 as links write it: whatever decodes encodes back to the same bytes, and the output
// is never longer than three quarters of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adapter/convert/base64.hpp"

using namespace korvel::convert;

namespace {
std::string encode(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kA[(n >> 18) & 63];
    out += kA[(n >> 12) & 63];
    out += i + 1 < in.size() ? kA[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kA[n & 63] : '=';
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = TryDecodeBase64(text);
  if (!r) return 0;
  if (r->size() * 4 > size * 3) std::abort();
  auto back = DecodeBase64(encode(*r), Alphabet::kStd, true);
  if (!back || *back != *r) std::abort();
  return 0;
}
