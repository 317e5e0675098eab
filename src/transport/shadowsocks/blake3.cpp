/*
 * Wraps the C BLAKE3 hasher in two one-shot calls, where the size of the output span sets how many
 * bytes are produced.
 */
#include "transport/shadowsocks/blake3.hpp"

#include <string>

extern "C" {
#include <blake3.h>
}

namespace korvel::transport::shadowsocks {

void Blake3Hash(std::span<const uint8_t> in, std::span<uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, in.data(), in.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out) {
  blake3_hasher h;
  // The raw variant takes a length, since a string_view need not end in a zero byte.
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, material.data(), material.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

}  // namespace korvel::transport::shadowsocks
