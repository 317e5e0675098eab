/*
 * Checks the packet ciphers in two ways: against fixed outputs for two of them, which pins key
 * derivation, IV and mode together, and by round trips through each name that yields a cipher. The
 * round trips alone would miss a change made alike to both directions.
 */
#include "transport/kcp/crypt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::transport::kcp {
namespace {

// Writes the high half of each byte first, so 0x5a becomes "5a".
std::string hex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// Expected values from Python's hashlib and cryptography.
TEST(KcpCrypt, KnownAnswers) {
  const Key key = DeriveKey("it's a secrect");
  EXPECT_EQ(hex(key.data(), key.size()),
            "25d7d7bd51050742d8d791f2b653c6c8b2366b7e25a124cf7a2e12eaf4ffa444");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"aes",
       "86834343335b168ca911bf584a05f9900e1c6fda2c822a981eb60909411c15690afb116b0d6073935dd1a399f9e"
       "6a3"
       "43eb99"},
      {"3des",
       "5dca5d4fac8f6accf083365ae9eb528a24c6879fd6daee12f406f9a17955efec4fa86c417ab7d94fa7737722449"
       "a60"
       "ca9acd"},
  };
  for (const auto& c : cases) {
    auto crypt = NewBlockCrypt(c.name, key);
    ASSERT_TRUE(crypt && *crypt) << c.name;
    // Fifty bytes end in a partial block for both ciphers: three AES blocks plus 2 bytes, or six
    // 3DES blocks plus 2.
    std::vector<uint8_t> p(50);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    (*crypt)->Encrypt(p.data(), p.size());
    EXPECT_EQ(hex(p.data(), p.size()), c.want) << c.name;
  }
}

TEST(KcpCrypt, EveryCipherRoundTripsAndHidesRepeatedPackets) {
  const Key key = DeriveKey("k");
  for (std::string name : {"aes", "aes-128", "aes-192", "sm4", "blowfish", "twofish", "cast5",
                           "3des", "tea", "xtea", "salsa20", "xor", "none"}) {
    auto crypt = NewBlockCrypt(name, key);
    ASSERT_TRUE(crypt && *crypt) << name;
    // Two packets alike but for the nonce at the front (odd length: a partial last block).
    std::vector<uint8_t> a(1333, 0x5a), b = a;
    // One flipped bit lies within the first 8 bytes, so it reaches the salsa20 nonce as well as
    // the first block of the CFB ciphers.
    b[0] ^= 1;
    const auto plain = a;
    (*crypt)->Encrypt(a.data(), a.size());
    (*crypt)->Encrypt(b.data(), b.size());
    // "none" leaves the packet equal to plain, so only its round trip is checked.
    if (name != "none") {
      EXPECT_NE(a, plain) << name;
      // Chained ciphers carry the nonce's difference to the last byte; the pad does not.
      if (name != "xor") {
        EXPECT_NE(a.back(), b.back()) << name;
      }
    }
    (*crypt)->Decrypt(a.data(), a.size());
    EXPECT_EQ(a, plain) << name;
  }
  // The first half checks that the call succeeds, the second that the pointer it holds is null.
  EXPECT_TRUE(NewBlockCrypt("null", key) && !*NewBlockCrypt("null", key));
  // An unlisted name must fail even though it begins like a listed one, as names are compared
  // whole.
  EXPECT_FALSE(NewBlockCrypt("aes-128-gcm", key));
}

}  // namespace
}  // namespace korvel::transport::kcp
