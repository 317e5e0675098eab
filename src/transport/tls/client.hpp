#pragma once
// TLS client over any tunnel connection: a protocol adapter dials its server (a socket, or a
// stream through another proxy), then runs the TLS handshake over that connection and speaks
// its own protocol inside. The record layer runs on memory buffers, so the layer below can be
// anything that is a Conn.
//
// ClientConfig is built once per adapter from its options (certificate files are read then)
// and is immutable and shared by all connections. Verification, in order of precedence:
//   "fingerprint"        the SHA-256 of the server's leaf certificate must equal the pin; the
//                        chain and the name are not checked;
//   "skip-cert-verify"   nothing is checked;
//   otherwise            the chain against the engine's trust store, and the server name.
//
// A connection follows the Conn rules: operations on the inner connection's executor, at most
// one read and one write at a time, Close() from anywhere.

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "constant/adapter.hpp"

struct ssl_ctx_st;

namespace korvel::transport::tls {

namespace net = boost::asio;

struct ClientOptions {
  std::string ServerName;  // sent as SNI (names only) and verified
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // hex SHA-256 of the DER certificate; ':' separators allowed
  std::string Certificate;  // client certificate: PEM text or a file under the safe paths
  std::string PrivateKey;   // its key, likewise
};

class ClientConfig {
 public:
  // Fails with a message naming the option that is wrong (never showing key material).
  static Result<std::shared_ptr<const ClientConfig>> New(const ClientOptions& options);
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  const ClientOptions& Options() const { return opts_; }
  ssl_ctx_st* Native() const { return ctx_; }
  const std::vector<uint8_t>& Pin() const { return pin_; }

 private:
  ClientConfig() = default;
  ClientOptions opts_;
  std::vector<uint8_t> pin_;
  std::vector<uint8_t> alpnWire_;
  ssl_ctx_st* ctx_ = nullptr;

  friend net::awaitable<Result<constant::ConnPtr>> Handshake(
      const constant::Context&, constant::ConnPtr, std::shared_ptr<const ClientConfig>);
};

// The client handshake over inner; inner is closed when it fails or when the context's
// deadline passes first. The returned connection owns inner.
net::awaitable<Result<constant::ConnPtr>> Handshake(const constant::Context& ctx,
                                                    constant::ConnPtr inner,
                                                    std::shared_ptr<const ClientConfig> config);

// The negotiated ALPN protocol of a connection Handshake returned ("" when none).
std::string NegotiatedALPN(const constant::Conn& conn);

// Parses a "fingerprint" option: 32 bytes as hex, optionally separated by ':'.
Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text);

}  // namespace korvel::transport::tls
