#pragma once
// Ed25519 signatures over replacement core executables. Thread-safe; no state.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::helper {

// Parses a public key given as 64 hexadecimal characters (the raw 32-byte key) or as a PEM
// "PUBLIC KEY" block. Returns the raw 32 bytes.
Result<std::string> ParseEd25519PublicKey(std::string_view text);

// Verifies a detached 64-byte signature of message under the raw 32-byte public key.
Status VerifyEd25519(std::string_view raw_public_key, std::string_view message,
                     std::string_view signature);

}  // namespace korvel::helper
