#pragma once
// Decryption of subscriptions encrypted to an X25519 identity with the age file format
// (version 1), in its ASCII-armored form:
//
//   -----BEGIN AGE ENCRYPTED FILE-----
//   <base64 of the binary file, 64 columns>
//   -----END AGE ENCRYPTED FILE-----
//
// The binary file is a text header (one stanza per recipient, closed by an HMAC over the
// header) and a payload in 64 KiB ChaCha20-Poly1305 chunks. Only X25519 stanzas are opened;
// others (passphrases, SSH keys, random "grease" stanzas) are passed over. Every check the
// format makes (header MAC, chunk tags, the last-chunk flag, trailing data) is made: a file
// that fails one is refused, never returned in part.
//
// Pure functions over bytes (OpenSSL for the primitives); thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::provider {

struct AgeIdentity {
  std::array<uint8_t, 32> Secret{};
  std::array<uint8_t, 32> Public{};
};

// Identity lines ("AGE-SECRET-KEY-1..."); empty lines and lines starting with "#" are
// skipped. At least one identity is required.
Result<std::vector<AgeIdentity>> ParseAgeIdentities(std::string_view text);

// True when the content begins (after leading white space) with the armor's first line.
bool IsAgeArmored(std::string_view content);

Result<std::string> DecryptAgeArmored(std::string_view content,
                                      const std::vector<AgeIdentity>& identities);

}  // namespace korvel::provider
