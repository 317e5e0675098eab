#pragma once
// Base64 as share links and subscriptions write it: the standard and the URL-safe alphabet,
// with or without "=" padding. Line feeds and carriage returns are skipped wherever they are
// (subscriptions wrap at 76 columns and end with a line feed); any other character outside
// the alphabet fails the decoding. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::convert {

enum class Alphabet { kStd, kURL };

std::optional<std::string> DecodeBase64(std::string_view text, Alphabet alphabet, bool padded);

// By the text's length (line breaks not counted): not a multiple of 4, the unpadded standard
// then URL-safe forms; a multiple of 4, the padded standard then URL-safe forms. Fails with
// "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view text);

}  // namespace korvel::convert
