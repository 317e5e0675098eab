#include "listener/tls/context.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/format.hpp"
#include "constant/path.hpp"

namespace korvel::listener::tls {

namespace {

std::string lastError() {
  unsigned long e = ::ERR_get_error();
  ::ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ::ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct bioFree {
  void operator()(BIO* b) const { ::BIO_free(b); }
};
struct x509Free {
  void operator()(X509* x) const { ::X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, bioFree>;
using X509Ptr = std::unique_ptr<X509, x509Free>;

// Settings are read without anyone to ask: OpenSSL's own pass-phrase prompt would wait on the
// terminal or the standard input. An encrypted key is refused instead (`asked` notes it).
int refusePassPhrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

// Every certificate of a PEM text, in order. Fails when there is none or one is damaged.
Result<std::vector<X509Ptr>> readCerts(const std::string& pem) {
  BioPtr bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("out of memory");
  std::vector<X509Ptr> out;
  while (true) {
    X509* x = ::PEM_read_bio_X509(bio.get(), nullptr, refusePassPhrase, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  unsigned long e = ::ERR_peek_last_error();
  ::ERR_clear_error();
  // Running out of input is how the loop ends; anything else is a damaged certificate.
  if (e && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    return Fail(buf);
  }
  if (out.empty()) return Fail("no certificate found");
  return out;
}

int acceptAny(int, X509_STORE_CTX*) { return 1; }


}  // namespace

Result<std::string> LoadPEM(std::string_view textOrPath) {
  if (textOrPath.find("-----BEGIN") != std::string_view::npos) return std::string(textOrPath);
  if (!constant::IsSafePath(textOrPath)) return Fail(constant::ErrNotSafePath(textOrPath));
  std::string path = constant::Resolve(textOrPath);
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Errorf("open %s: cannot read the file", path));
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ServerContext::~ServerContext() { ::SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const ServerContext>> ServerContext::New(const ServerOptions& o) {
  if (!o.EchKey.empty()) {
    return Fail("ech-key: encrypted client hello is not available with this build's TLS library");
  }
  enum class clientAuth { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };
  clientAuth mode = clientAuth::kNone;
  if (o.ClientAuthType == "request") {
    mode = clientAuth::kRequest;
  } else if (o.ClientAuthType == "require-any") {
    mode = clientAuth::kRequireAny;
  } else if (o.ClientAuthType == "verify-if-given") {
    mode = clientAuth::kVerifyIfGiven;
  } else if (o.ClientAuthType == "require-and-verify") {
    mode = clientAuth::kRequireAndVerify;
  } else if (o.ClientAuthType.empty()) {
    if (!o.ClientAuthCert.empty()) mode = clientAuth::kRequireAndVerify;
  } else if (!o.ClientAuthCert.empty()) {
    // Authorities given with a misspelt type: serving without checking clients is not what
    // was asked for.
    return Fail(Errorf("client-auth-type %q: not one of request, require-any, verify-if-given, "
                       "require-and-verify",
                       o.ClientAuthType));
  }

  auto certPEM = LoadPEM(o.Certificate);
  if (!certPEM) return Fail(Errorf("certificate: %s", certPEM.error().what()));
  auto keyPEM = LoadPEM(o.PrivateKey);
  if (!keyPEM) return Fail(Errorf("private-key: %s", keyPEM.error().what()));
  auto chain = readCerts(*certPEM);
  if (!chain) return Fail(Errorf("certificate: %s", chain.error().what()));

  ::ERR_clear_error();
  SSL_CTX* raw = ::SSL_CTX_new(::TLS_server_method());
  if (!raw) return Fail(Errorf("tls: %s", lastError()));
  std::shared_ptr<const ServerContext> ctx(new ServerContext(raw));
  ::SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Buffers go back while a connection is idle.
  ::SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  // A client that ends the TCP stream without close_notify (many do) has ended its stream:
  // reads report end of stream, not an error, so the tunnel half-closes as for a plain client.
  ::SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (::SSL_CTX_use_certificate(raw, (*chain)[0].get()) != 1) {
    return Fail(Errorf("certificate: %s", lastError()));
  }
  for (size_t i = 1; i < chain->size(); ++i) {
    if (::SSL_CTX_add1_chain_cert(raw, (*chain)[i].get()) != 1) {
      return Fail(Errorf("certificate: %s", lastError()));
    }
  }
  {
    BioPtr bio(::BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())));
    bool encrypted = false;
    EVP_PKEY* key =
        bio ? ::PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, &encrypted)
            : nullptr;
    if (!key && encrypted) {
      ::ERR_clear_error();
      return Fail("private-key is encrypted; give it unencrypted");
    }
    if (!key) return Fail(Errorf("private-key: %s", lastError()));
    int used = ::SSL_CTX_use_PrivateKey(raw, key);
    ::EVP_PKEY_free(key);
    if (used != 1) {
      if (ERR_GET_REASON(::ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
        ::ERR_clear_error();
        return Fail("private-key: does not match the certificate");
      }
      return Fail(Errorf("private-key: %s", lastError()));
    }
  }
  if (::SSL_CTX_check_private_key(raw) != 1) {
    ::ERR_clear_error();
    return Fail("private-key: does not match the certificate");
  }

  std::string caText;  // the authorities for client certificates, when they are checked
  switch (mode) {
    case clientAuth::kNone:
      break;
    case clientAuth::kRequest:
      ::SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, acceptAny);
      break;
    case clientAuth::kRequireAny:
      ::SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
      break;
    case clientAuth::kVerifyIfGiven:
    case clientAuth::kRequireAndVerify: {
      auto caPEM = LoadPEM(o.ClientAuthCert);
      if (!caPEM) return Fail(Errorf("client-auth-cert: %s", caPEM.error().what()));
      caText = *caPEM;
      auto cas = readCerts(*caPEM);
      if (!cas) return Fail(Errorf("client-auth-cert: %s", cas.error().what()));
      X509_STORE* store = ::SSL_CTX_get_cert_store(raw);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (auto& ca : *cas) {
        if (::X509_STORE_add_cert(store, ca.get()) != 1) {
          sk_X509_NAME_pop_free(names, X509_NAME_free);
          return Fail(Errorf("client-auth-cert: %s", lastError()));
        }
        if (names) sk_X509_NAME_push(names, ::X509_NAME_dup(::X509_get_subject_name(ca.get())));
      }
      if (names) ::SSL_CTX_set_client_CA_list(raw, names);  // takes the list
      int flags = SSL_VERIFY_PEER;
      if (mode == clientAuth::kRequireAndVerify) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      ::SSL_CTX_set_verify(raw, flags, nullptr);
      break;
    }
  }
  // Resumed sessions are tied to what this listener was set up with: without a context a
  // server that asks for client certificates refuses every resumption, and one listener
  // must not take up a session made under another's certificate or client checks.
  {
    std::string material = *certPEM;
    material += '\0';
    material += static_cast<char>('0' + static_cast<int>(mode));
    material += '\0';
    material += caText;
    unsigned char sid[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (::EVP_Digest(material.data(), material.size(), sid, &len, ::EVP_sha256(), nullptr) != 1) {
      return Fail(Errorf("tls: %s", lastError()));
    }
    len = std::min(len, unsigned{SSL_MAX_SID_CTX_LENGTH});
    if (::SSL_CTX_set_session_id_context(raw, sid, len) != 1) {
      return Fail(Errorf("tls: %s", lastError()));
    }
  }
  return ctx;
}

}  // namespace korvel::listener::tls
