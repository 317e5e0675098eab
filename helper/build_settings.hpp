#pragma once
// Values fixed when the helper is built (CMake cache variables KORVEL_HELPER_BUILTIN_DIGEST and
// KORVEL_HELPER_REPLACE_PUBKEY). build_settings.cpp is compiled into each helper executable
// with that executable's own values.

#include <string>

namespace korvel::helper {

struct BuildSettings {
  std::string BuiltinDigest;     // 64 lower-case hexadecimal characters
  std::string ReplacePublicKey;  // 64 hexadecimal characters or a PEM block; may be empty
};

BuildSettings GetBuildSettings();

}  // namespace korvel::helper
