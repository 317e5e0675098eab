#pragma once
// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
// Texts from outside (a SOCKS domain, a header) may hold any bytes; what goes into JSON and
// other UTF-8 outputs is made well-formed with ToValidUTF8.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

// The length (1 to 4) of the well-formed sequence that s starts with; 0 when its first byte
// does not start one, or s is empty.
size_t UTF8SequenceLength(std::string_view s);

// The offset of the first byte that is not part of a well-formed sequence; s.size() when the
// whole text is well-formed. Fast on ASCII.
size_t ValidUTF8Prefix(std::string_view s);

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace korvel
