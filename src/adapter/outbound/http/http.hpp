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
#include <utility>
#include <vector>

#include "adapter/outbound/http/option.hpp"
#include "adapter/outbound/protocol.hpp"

namespace korvel::transport::tls {
class ClientConfig;
}

namespace korvel::outbound {

// Fails when a "headers" name or value holds CR, LF or NUL (or a name holds a space or a
// colon, or is empty) and for bad TLS settings.
Result<constant::ProxyAdapterPtr> NewHttp(const HttpOption& o);

namespace http {

inline const Error kErrNeedAuth{"HTTP need auth"};
inline const Error kErrMethodNotAllowed{"CONNECT method not allowed by proxy"};
inline const Error kErrAddressInvalid{"address is invalid"};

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

// CR, LF and NUL end or split a header line.
bool unsafeByte(char c);

class Http final : public Protocol {
 public:
  Http(BaseOption base, const HttpOption& opt,
       std::shared_ptr<const transport::tls::ClientConfig> tls);

  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override;
  // TLS when configured, then CONNECT, on a connection already open to the proxy.
  net::awaitable<Result<constant::ConnPtr>> StreamConnContext(const constant::Context& ctx,
                                                              constant::ConnPtr conn,
                                                              const constant::Metadata& md);

  // The CONNECT request for a destination ("host:port", IPv6 in brackets).
  std::string Request(std::string_view remoteAddress) const;

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<const transport::tls::ClientConfig> tls_;
  std::string auth_;  // "Basic ..." or empty
};

}  // namespace http
}  // namespace korvel::outbound
