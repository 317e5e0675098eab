#pragma once
// The check an OpenVPN configuration from the application passes before the client runs with
// system rights: no directive may run a program, load code, read or write a file of its own
// choosing or open a management interface, and key material must be inline.
//
// Lines are read the way the client reads them (words, quotes, backslash escapes, comments,
// inline blocks closed by a line that begins with the closing tag), so the check sees the
// same directives the client will act on. Pure functions; thread-safe.

#include <string_view>
#include <vector>
#include <string>

#include "common/error.hpp"

namespace korvel::helper {

// Ok when every directive, including those inside <connection> blocks, is allowed; otherwise
// the first reason, e.g. "option not allowed: up", "ca must be inline",
// "block not allowed: plugin".
Status CheckOpenVpnConfig(std::string_view config);

// The words of one configuration line as the client splits them (empty for blank lines and
// comments); an error for an unterminated quote.
Result<std::vector<std::string>> SplitOpenVpnLine(std::string_view line);

}  // namespace korvel::helper
