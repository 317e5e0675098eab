/*
 * Decodes base64 through one lookup table per alphabet, built at compile time. DecodeBase64
 * gathers four sextets into three bytes in a single pass and settles the remainder after the loop;
 * TryDecodeBase64 chooses the padding rule and tries both alphabets.
 */
#include "adapter/convert/base64.hpp"

#include <array>
#include <cstdint>

namespace korvel::convert {

namespace {

constexpr std::array<int8_t, 256> table(Alphabet a) {
  std::array<int8_t, 256> t{};
  // 0 cannot mark a foreign character, being the value of 'A'.
  for (auto& v : t) v = -1;
  const char* chars = a == Alphabet::kStd
                          ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStd = table(Alphabet::kStd);
constexpr auto kURL = table(Alphabet::kURL);

bool lineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, Alphabet alphabet, bool padded) {
  const auto& t = alphabet == Alphabet::kStd ? kStd : kURL;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;      // sextets in the current quantum
  int pads = 0;   // "=" seen; only line breaks and more "=" may follow
  for (char c : text) {
    if (lineBreak(c)) continue;
    if (c == '=') {
      // In "YQ==" n is 2 and both "=" pass; a third would meet 2 + 2 >= 4.
      if (!padded || n < 2 || n + pads >= 4) return std::nullopt;
      ++pads;
      continue;
    }
    if (pads > 0) return std::nullopt;
    int8_t v = t[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      // "YWJj" is 24, 22, 9, 35, which gives 'a', 'b', 'c'.
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (pads > 0 && n + pads != 4) return std::nullopt;
  if (padded && pads == 0 && n != 0) return std::nullopt;
  // One sextet is 6 bits, too few for a byte.
  if (n == 1) return std::nullopt;
  // "YQ" is 24 and 16, so acc is 1552 and 1552 >> 4 is 97, 'a'; the low four bits are dropped.
  if (n == 2) out.push_back(static_cast<char>(acc >> 4));
  if (n == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  size_t len = 0;
  for (char c : text) len += lineBreak(c) ? 0 : 1;
  bool padded = len % 4 == 0;
  if (auto d = DecodeBase64(text, Alphabet::kStd, padded)) return std::move(*d);
  if (auto d = DecodeBase64(text, Alphabet::kURL, padded)) return std::move(*d);
  return Fail("invalid base64-encoded string");
}

}  // namespace korvel::convert
