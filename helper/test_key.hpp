/*
 * Makes Ed25519 key pairs with OpenSSL and signs messages with them. MakeTestKey generates a pair
 * and fills in both public forms, raw and PEM; the object can then sign for as long as it lives.
 */
#pragma once
// Ed25519 keys made for the helper's unit tests, which sign what they give the helper.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <string_view>

namespace korvel::helper {

struct TestKey {
  std::string raw_public;
  std::string pem_public;
  EVP_PKEY* pkey = nullptr;
  // The object owns the pair; EVP_PKEY_free accepts null.
  ~TestKey() { EVP_PKEY_free(pkey); }

  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null and the message is signed
    // in one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

inline std::unique_ptr<TestKey> MakeTestKey() {
  auto k = std::make_unique<TestKey>();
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
  // The BIO only lends its buffer, so the text is copied before BIO_free.
  k->pem_public.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return k;
}

}  // namespace korvel::helper
