#pragma once
// The engine's own HTTP/1.1 client for downloads (providers, geo databases, ...):
// HttpRequest sends one request and hands back the response head with a body still to be
// read, following redirects (at most 10, only to http and https; credentials never follow a
// redirect to another host or port). Connections come from the caller's dial function,
// else through the tunnel as "Inner" connections (process "korvel", the outbound named by
// Options::Proxy instead of the rules), else, while there is no tunnel, from a direct dial.
// TLS verifies against the engine's trust store (adapter/proxy/tls.hpp). Finished
// connections wait in an idle pool (at most 100, each for at most 30 s) for the next
// request to the same place.
//
// Threads: call from any coroutine; the request and its body run on a strand of the caller's
// executor. A Response belongs to one caller; Cancel objects are safe from any thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "constant/adapter.hpp"
#include "constant/tunnel.hpp"

namespace korvel::resource {

namespace net = boost::asio;

inline const Error kErrCanceled{"context canceled"};
inline const Error kErrTooManyRedirects{"stopped after 10 redirects"};

// The user agent sent when a request names none ("global-ua"); replaced by each apply.
void SetGlobalUA(std::string ua);
std::string GlobalUA();

// The tunnel that Inner connections go to (each apply registers its tunnel); null (the start)
// means "tunnel uninitialized", and requests dial directly. The tunnel must outlive its
// registration: tests that apply with a tunnel of their own reset it to null afterwards.
void SetTunnel(constant::Tunnel* tunnel);

// Ends the work it is handed to: Cancel() closes every connection registered with it and
// makes later registrations fail. Shared by a fetcher and the requests it makes.
class Canceller {
 public:
  // Runs fn now if already cancelled (and returns 0), else keeps it until Cancel or Forget.
  uint64_t OnCancel(std::function<void()> fn);
  void Forget(uint64_t id);
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> fns_;
};
using CancellerPtr = std::shared_ptr<Canceller>;

using DialFunc = std::function<net::awaitable<Result<constant::ConnPtr>>(
    const constant::Context& ctx, std::string hostport)>;

// Header name and value pairs, in order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  std::string Proxy;                   // outbound for the tunnel ("" = by the rules)
  DialFunc Dialer;                     // when set, every connection comes from it
  constant::Tunnel* Tunnel = nullptr;  // null: the one set by SetTunnel
  std::string ServerName;              // TLS: the name sent and verified instead of the URL's host
  CancellerPtr Cancel;                 // optional
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int StatusCode() const = 0;
  // The status line's text: "404 Not Found".
  virtual std::string StatusText() const = 0;
  // The first value of a header (case-insensitive name), empty when absent.
  virtual std::string Header(std::string_view name) const = 0;
  virtual Headers AllHeaders() const = 0;
  // The URL that answered (after redirects).
  virtual std::string FinalUrl() const = 0;
  // Reads the whole body, handing it over in pieces as they arrive. A body longer than
  // limit bytes (limit > 0) fails with "body exceeds size-limit (<limit> bytes)", before
  // anything is read when its length is announced. An error from sink stops the read and is
  // returned. A response read to its end gives its connection back to the idle pool.
  virtual net::awaitable<Status> ReadBody(std::function<Status(std::string_view)> sink,
                                          int64_t limit = 0) = 0;
};
using HttpResponsePtr = std::unique_ptr<HttpResponse>;

// method is upper-cased; headers are added in canonical form (content-type -> Content-Type);
// user information in the URL becomes basic authentication. ctx bounds everything, the body
// read included.
net::awaitable<Result<HttpResponsePtr>> HttpRequest(const constant::Context& ctx, std::string url,
                                                    std::string method, Headers headers,
                                                    std::string body, HttpOptions opts);

// A URL as messages show it: scheme and host only ("https://sub.example.com/..."). User
// information, paths and queries often hold a password or a subscription token. file:// URLs
// are shown whole.
std::string RedactedURL(std::string_view url);

// "content-type" -> "Content-Type" (names with characters outside tokens are left as given).
std::string CanonicalHeaderKey(std::string_view name);

// Idle connections dropped (tests, and the end of a configuration's providers).
void CloseIdleConnections();
size_t IdleConnections();

}  // namespace korvel::resource
