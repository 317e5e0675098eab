#include "signature.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace korvel::helper {
namespace {

struct Key {
  std::string raw_public;
  std::string pem_public;
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }

  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

std::unique_ptr<Key> makeKey() {
  auto k = std::make_unique<Key>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &k->pkey);
  EVP_PKEY_CTX_free(ctx);
  k->raw_public.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k->pkey, reinterpret_cast<unsigned char*>(k->raw_public.data()),
                              &len);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k->pkey);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  k->pem_public.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return k;
}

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
  auto key = makeKey();
  auto other = makeKey();
  std::string msg = "core executable bytes";
  std::string sig = key->sign(msg);

  EXPECT_TRUE(VerifyEd25519(key->raw_public, msg, sig).has_value());
  EXPECT_FALSE(VerifyEd25519(key->raw_public, msg + "x", sig).has_value());
  EXPECT_FALSE(VerifyEd25519(other->raw_public, msg, sig).has_value());
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(key->raw_public, msg, flipped).has_value());
  EXPECT_FALSE(VerifyEd25519(key->raw_public, msg, sig.substr(0, 63)).has_value());
  EXPECT_FALSE(VerifyEd25519("", msg, sig).has_value()) << "no key configured";
}

TEST(Signature, PublicKeyParsesFromHexOrPem) {
  auto key = makeKey();
  EXPECT_EQ(ParseEd25519PublicKey(toHex(key->raw_public)).value(), key->raw_public);
  EXPECT_EQ(ParseEd25519PublicKey(key->pem_public).value(), key->raw_public);
  EXPECT_FALSE(ParseEd25519PublicKey(std::string(63, 'a')).has_value());
  EXPECT_FALSE(ParseEd25519PublicKey(std::string(64, 'z')).has_value());
  EXPECT_FALSE(ParseEd25519PublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                   .has_value());
}

}  // namespace
}  // namespace korvel::helper
