/*
 * Checks with freshly generated key pairs that a signature holds only for its own message, key and
 * bytes, and that both text forms of a public key lead to the same raw bytes.
 */
#include "signature.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace korvel::helper {
namespace {

std::string toHex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Signature, VerifiesOnlyTheSignedBytesUnderTheKey) {
  auto key = MakeTestKey();
  auto other = MakeTestKey();
  std::string msg = "core executable bytes";
  std::string sig = key->sign(msg);

  EXPECT_TRUE(VerifyEd25519(key->raw_public, msg, sig).has_value());
  EXPECT_FALSE(VerifyEd25519(key->raw_public, msg + "x", sig).has_value());
  EXPECT_FALSE(VerifyEd25519(other->raw_public, msg, sig).has_value());
  std::string flipped = sig;
  // One changed bit leaves the length at 64, so the refusal comes from the cryptographic check;
  // the 63-byte signature below stops at the length check.
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(key->raw_public, msg, flipped).has_value());
  EXPECT_FALSE(VerifyEd25519(key->raw_public, msg, sig.substr(0, 63)).has_value());
  EXPECT_FALSE(VerifyEd25519("", msg, sig).has_value()) << "no key configured";
}

TEST(Signature, PublicKeyParsesFromHexOrPem) {
  auto key = MakeTestKey();
  EXPECT_EQ(ParseEd25519PublicKey(toHex(key->raw_public)).value(), key->raw_public);
  EXPECT_EQ(ParseEd25519PublicKey(key->pem_public).value(), key->raw_public);
  // 63 characters are neither form, 64 times 'z' fails at the digits, and the last text has PEM
  // markers around something that is no key.
  EXPECT_FALSE(ParseEd25519PublicKey(std::string(63, 'a')).has_value());
  EXPECT_FALSE(ParseEd25519PublicKey(std::string(64, 'z')).has_value());
  EXPECT_FALSE(ParseEd25519PublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                   .has_value());
}

}  // namespace
}  // namespace korvel::helper
