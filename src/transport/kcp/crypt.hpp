#pragma once
// The packet ciphers of KCP sessions: a block cipher in CFB mode with a fixed IV over the
// whole packet (whose first 16 bytes are a random nonce, so no two packets start alike),
// salsa20 keyed by the packet's first 8 bytes, a fixed XOR pad, or nothing.
//
//   "aes" (AES-256), "aes-128", "aes-192", "sm4", "blowfish", "twofish", "cast5", "3des",
//   "tea", "xtea", "salsa20", "xor", "none" (the nonce and checksum header but no cipher),
//   "null" (no header either: NewBlockCrypt returns null).
//
// Keys come from DeriveKey (PBKDF2-HMAC-SHA1 of the pre-shared key, salt "kcp-go", 4096
// rounds, 32 bytes), cut to each cipher's key size. A BlockCrypt has one owner at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace korvel::transport::kcp {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kCryptHeaderSize = kNonceSize + kCrcSize;

using Key = std::array<uint8_t, 32>;
Key DeriveKey(std::string_view secret);

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // In place, the whole packet.
  virtual void Encrypt(uint8_t* p, size_t n) = 0;
  virtual void Decrypt(uint8_t* p, size_t n) = 0;
};

// Fails for a name not listed above. "null" gives a null pointer.
Result<std::unique_ptr<BlockCrypt>> NewBlockCrypt(std::string_view name, const Key& key);

// CRC-32 (IEEE) as the packets carry it.
uint32_t Crc32(std::span<const uint8_t> data);

}  // namespace korvel::transport::kcp
