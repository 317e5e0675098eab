#pragma once
// The "http" outbound: streams through an HTTP proxy's CONNECT method, optionally inside TLS.
// No UDP. After a 200 answer the connection is the tunnel; bytes that came behind the answer
// head are read first, then (when none are left) a plain TCP connection can be spliced.
//
// Immutable once built and safe for concurrent dials.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/outbound/outbound.hpp"
#include "adapter/outbound/proxy_dialer.hpp"

namespace korvel::transport::tls {
class ClientConfig;
}

namespace korvel::outbound::http {

inline const Error kErrNeedAuth{"HTTP need auth"};
inline const Error kErrMethodNotAllowed{"CONNECT method not allowed by proxy"};
inline const Error kErrAddressInvalid{"address is invalid"};

struct Option {
  BaseOption Base;
  std::string Server;
  uint16_t Port = 0;
  std::string Username;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  DialerSelection Dialer;
};

// The parsed head of the proxy's answer.
struct Answer {
  int Status = 0;
  std::string StatusText;  // "502 Bad Gateway": the code and the reason phrase
  size_t HeadLen = 0;      // bytes of the head, up to and including the empty line
};
// nullopt: the head is not complete yet. An error: it never will be a valid answer.
Result<std::optional<Answer>> ParseAnswer(std::string_view bytes);
inline constexpr size_t kMaxAnswerHead = 64 * 1024;

// The answer's meaning: Ok for 200, otherwise the dial's error.
Status CheckAnswer(const Answer& a);

class Http final : public Base, public std::enable_shared_from_this<Http> {
 public:
  Http(BaseOption base, Option opt, std::shared_ptr<const transport::tls::ClientConfig> tls);

  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  net::awaitable<Result<constant::ConnPtr>> StreamConnContext(const constant::Context& ctx,
                                                              constant::ConnPtr conn,
                                                              const constant::Metadata& md);
  constant::ProxyInfo ProxyInfo() const override;

  // The CONNECT request for a destination ("host:port", IPv6 in brackets).
  std::string Request(std::string_view remoteAddress) const;

 private:
  friend Result<std::shared_ptr<Http>> NewHttp(Option opt);
  Option opt_;
  DialerPtr dialer_;
  std::shared_ptr<const transport::tls::ClientConfig> tls_;
  std::string auth_;  // "Basic ..." or empty
};

// Fails when a "headers" name or value holds CR, LF or NUL (or a name holds a space or
// colon) and for bad TLS settings.
Result<std::shared_ptr<Http>> NewHttp(Option opt);

}  // namespace korvel::outbound::http
