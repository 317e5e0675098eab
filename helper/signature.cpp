/*
 * Reads Ed25519 public keys and checks detached signatures with OpenSSL. The parser reduces either
 * text form to the same raw 32 bytes; the verifier takes those bytes and rebuilds an OpenSSL key
 * on each call, so nothing is kept in between. The deleter types let unique_ptr free the OpenSSL
 * objects on the early returns.
 */
#include "signature.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace korvel::helper {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// -1 marks a character that is no digit; 'f' and 'F' both give 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> ParseEd25519PublicKey(std::string_view text) {
  // Without this, 64 digits and a line feed would count 65 and miss the hexadecimal form.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text.size() == 64) {
    std::string raw;
    for (size_t i = 0; i < 64; i += 2) {
      int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
      if (hi < 0 || lo < 0) return Fail("public key: not hexadecimal");
      // "a1" gives 10 * 16 + 1 = 161, the byte 0xa1.
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    return raw;
  }
  if (text.find("-----BEGIN PUBLIC KEY-----") == std::string_view::npos) {
    return Fail("public key: neither 64 hexadecimal characters nor a PEM public key");
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A PEM public key may just as well be RSA or EC, so the type is checked before the raw bytes
  // are read.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail("public key: not an Ed25519 PEM public key");
  }
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                  &len) != 1 ||
      len != 32) {
    return Fail("public key: cannot read the raw key");
  }
  return raw;
}

Status VerifyEd25519(std::string_view raw_public_key, std::string_view message,
                     std::string_view signature) {
  // An empty key lands here too, hence the wording.
  if (raw_public_key.size() != 32) return Fail("no signing key configured");
  if (signature.size() != 64) return Fail("signature is not 64 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_public_key.data()),
      raw_public_key.size()));
  if (!key) return Fail("invalid public key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest stays null because Ed25519 does its own hashing, which also calls for the one-shot
  // verify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("signature check unavailable");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  // A mismatch gives 0 and other errors may be negative, so only 1 counts as verified.
  if (ok != 1) return Fail("signature does not verify");
  return Ok();
}

}  // namespace korvel::helper
