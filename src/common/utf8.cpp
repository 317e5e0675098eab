/*
 * Validates and repairs UTF-8: one function measures a single sequence, another uses it to find
 * the longest valid prefix, and the last joins such prefixes with U+FFFD between them.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korvel {

size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. For example, E0 80 80 decodes to
  // 0, which is below 0x800 and needs no three bytes.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

size_t ValidUTF8Prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {  // eight ASCII bytes
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = UTF8SequenceLength(s.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    size_t good = ValidUTF8Prefix(s);
    out.append(s.data(), good);
    s.remove_prefix(good);
    if (s.empty()) break;
    out += "\xEF\xBF\xBD";
    // Only one byte is dropped, so a cut-off sequence such as E2 82 yields two replacement
    // characters.
    s.remove_prefix(1);
  }
  return out;
}

}  // namespace korvel
