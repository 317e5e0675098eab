#pragma once
// Request bodies of the helper's HTTP routes and their JSON decoding. A body must be a JSON
// object holding every member as a string; unknown members are ignored.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::helper {

struct StartParams {
  std::string Path;     // "path"
  std::string Arg;      // "arg"
  std::string HomeDir;  // "home_dir"
};

struct ReplaceParams {
  std::string Pending;  // "pending"
  std::string Target;   // "target"
};

struct OpenVpnParams {
  std::string Config;  // "config"
};

// Ok when body is one JSON value; else "invalid JSON: " and the parser's reason.
Status CheckJson(std::string_view body);

Result<StartParams> DecodeStartParams(std::string_view body);
Result<ReplaceParams> DecodeReplaceParams(std::string_view body);
Result<OpenVpnParams> DecodeOpenVpnParams(std::string_view body);

}  // namespace korvel::helper
