#pragma once
// The TLS server settings of a local proxy listener: its certificate chain and key, and
// whether and how clients must show a certificate of their own.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct ssl_ctx_st;

namespace korvel::listener::tls {

struct ServerOptions {
  std::string Certificate;  // PEM text, or a file holding it
  std::string PrivateKey;   // likewise
  // "request", "require-any", "verify-if-given", "require-and-verify"; anything else asks for
  // no client certificate (an authority list given with an unknown type is refused).
  std::string ClientAuthType;
  std::string ClientAuthCert;  // authorities for client certificates (PEM text or file)
  std::string EchKey;
};

class ServerContext {
 public:
  // Fails with a message naming the setting that is wrong.
  static Result<std::shared_ptr<const ServerContext>> New(const ServerOptions& options);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  explicit ServerContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// A PEM text as given, or the contents of the file it names (a relative path is taken from
// the home directory). Text holding "-----BEGIN" is PEM.
Result<std::string> LoadPEM(std::string_view textOrPath);

}  // namespace korvel::listener::tls
