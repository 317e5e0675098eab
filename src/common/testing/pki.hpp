/*
 * Creates key pairs and X.509 certificates in memory and turns them into PEM text. An authority is
 * made first, and its name and key then sign the server and client certificates. Results are owned
 * by smart pointers, while functions borrow their arguments as raw pointers, so a caller keeps
 * keys and issuers alive during the call.
 */
#pragma once
// Certificates made on the spot for tests: an authority and the server or client
// certificates it signs (P-256 keys, valid from an hour ago for a day). Header-only; link
// OpenSSL::SSL and OpenSSL::Crypto.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>

namespace korvel::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

inline KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// Decides which extensions MakeCert writes, and with them what the certificate may be used for.
enum class CertKind { kAuthority, kServer, kClient };

namespace detail {
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Issuer and subject go into the context because some extension values are derived from them.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return;
  // OpenSSL adds a copy at the end of the list (-1), so the local extension must still be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace detail

// Self-signed when issuer is null. `san` ("DNS:localhost,IP:127.0.0.1") for server
// certificates.
inline CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                        CertKind kind, const char* san = nullptr) {
  CertPtr c(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  // Shared by all calls in the process and atomic, so certificates made on several threads get
  // different numbers.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its subject must be filled in before this
  // point.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  switch (kind) {
    case CertKind::kAuthority:
      detail::addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
      detail::addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case CertKind::kServer:
      detail::addExt(c.get(), iss, NID_basic_constraints, "CA:FALSE");
      detail::addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
      if (san) detail::addExt(c.get(), iss, NID_subject_alt_name, san);
      break;
    case CertKind::kClient:
      detail::addExt(c.get(), iss, NID_basic_constraints, "CA:FALSE");
      detail::addExt(c.get(), iss, NID_ext_key_usage, "clientAuth");
      break;
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. Without an issuer key the certificate's own key signs.
  X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

inline std::string CertPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data pointer refers to memory held by the BIO, so the text is copied before the BIO is
  // freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is passed, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// An authority with one server certificate, valid for the name "localhost" only (not for
// the address 127.0.0.1), and one client certificate.
struct Pki {
  // Members are initialised in order of declaration: each key must precede its certificate, and
  // the authority those it signs.
  KeyPtr caKey = NewKey();
  CertPtr ca = MakeCert(caKey.get(), "korvel test authority", nullptr, nullptr,
                        CertKind::kAuthority);
  KeyPtr serverKey = NewKey();
  CertPtr server = MakeCert(serverKey.get(), "localhost", ca.get(), caKey.get(),
                            CertKind::kServer, "DNS:localhost");
  KeyPtr clientKey = NewKey();
  CertPtr client = MakeCert(clientKey.get(), "korvel test client", ca.get(), caKey.get(),
                            CertKind::kClient);
  std::string CaPem() const { return CertPem(ca.get()); }
};

}  // namespace korvel::testing
