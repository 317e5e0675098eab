#pragma once
// BLAKE3 (hash and key derivation), from the reference C implementation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::transport::shadowsocks {

// The first out.size() bytes of BLAKE3(in).
void Blake3Hash(std::span<const uint8_t> in, std::span<uint8_t> out);
// BLAKE3's derive_key mode: context string, key material, out.size() bytes of output.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out);

}  // namespace korvel::transport::shadowsocks
