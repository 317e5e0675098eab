/*
 * Keeps the custom certificates of the process and builds from them the TLS client context that
 * callers share. One mutex guards the list and the cached context; each change clears the cache,
 * and the next ClientTLSContext() call builds it again. That context checks the chain only, so
 * SetClientIdentity() must follow on each connection, before the handshake, to tie it to a host.
 */
#include "adapter/proxy/tls.hpp"

#include <strings.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/format.hpp"

namespace korvel::adapter {

namespace ssl = boost::asio::ssl;

namespace {

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, x509Free>;

struct trustStore {
  std::mutex mu;
  std::vector<X509Ptr> custom;
  std::shared_ptr<ssl::context> ctx;  // built from the current state; null after a change
};

// Never destroyed, so it can still be used while static objects are being torn down at exit.
trustStore& store() {
  static trustStore* s = new trustStore();
  return *s;
}

bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || strcasecmp(v, "true") == 0;
}

std::string opensslError() {
  // Takes the oldest queued error, usually the root cause, and drops the rest so that they cannot
  // be mistaken for errors of a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

void ResetCustomTrustStore() {
  auto& s = store();
  std::lock_guard l(s.mu);
  s.custom.clear();
  s.ctx.reset();
}

Status AddCustomTrustCert(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Fail("add certificate: out of memory");
  // The error queue belongs to the thread and may hold leftovers, which the check after the loop
  // would take for a parse failure.
  ERR_clear_error();
  std::vector<X509Ptr> certs;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    certs.emplace_back(x);
  }
  // The loop ends at the end of the text (no further PEM start line) or at a broken block.
  unsigned long e = ERR_peek_last_error();
  bool clean = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  if (!clean) return Fail(Errorf("parse certificate: %s", opensslError()));
  ERR_clear_error();
  if (certs.empty()) return Fail("parse certificate: no certificate found");
  auto& s = store();
  std::lock_guard l(s.mu);
  // Reached only once the whole text has parsed, so a failure leaves the store as it was.
  for (auto& c : certs) s.custom.push_back(std::move(c));
  s.ctx.reset();
  return Ok();
}

Result<std::shared_ptr<ssl::context>> ClientTLSContext() {
  auto& s = store();
  std::lock_guard l(s.mu);
  if (s.ctx) return s.ctx;
  boost::system::error_code ec;
  std::shared_ptr<ssl::context> c;
  try {
    c = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& ex) {
    return Fail(Errorf("tls client context: %s", ex.what()));
  }
  SSL_CTX* native = c->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  c->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail(Errorf("tls client context: %s", ec.message()));
  // Read only while building, so a later change of the variable has no effect until the cache is
  // cleared.
  if (!envTrue("DISABLE_SYSTEM_CA")) {
    // A machine without a system store still trusts the custom certificates.
    c->set_default_verify_paths(ec);
  }
  X509_STORE* st = SSL_CTX_get_cert_store(native);
  for (auto& cert : s.custom) {
    // The context's store takes its own reference; s.custom keeps owning the certificate for the
    // next build.
    if (X509_STORE_add_cert(st, cert.get()) != 1) {
      // The same certificate added twice is not an error worth failing every test for.
      ERR_clear_error();
    }
  }
  s.ctx = c;
  return c;
}

Status SetClientIdentity(SSL* ssl, std::string_view host) {
  std::string h(host);
  // Takes the host as written in a URL: "[::1]" becomes "::1", which the address parser below
  // accepts.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) {
      return Fail(Errorf("tls: bad IP address %q", h));
    }
  } else {
    // "*.example.com" still matches, a partial wildcard such as "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, h.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) {
      return Fail(Errorf("tls: bad server name %q", h));
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return Ok();
}

}  // namespace korvel::adapter
