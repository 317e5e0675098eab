#pragma once
// The helper's routes over plain request records, independent of the HTTP server that feeds
// them (so routing and the request checks are testable without sockets).
//
// Only local programs may drive the helper, never a web page: a request carrying an Origin
// header (browsers send one with every POST and with every cross-site request) or naming a
// Host other than the loopback (a rebound domain name) is refused before any route runs. A
// body must be JSON, with a Content-Type that is absent or JSON; a request without a body is
// served whatever its Content-Type (common HTTP clients send one by default). Routes that
// change anything accept POST only. Thread-safe; the routes that block (hashing, process start
// and stop) are not Quick, so the server runs them off its network threads.

#include <memory>
#include <optional>
#include <string>

#include "core_launcher.hpp"
#include "log_buffer.hpp"
#include "openvpn_runner.hpp"

namespace korvel::helper {

struct ApiRequest {
  std::string Method;  // "GET", "POST", ...
  std::string Target;  // path and optional query
  std::optional<std::string> Origin;
  std::optional<std::string> Host;
  std::optional<std::string> ContentType;
  std::string Body;
};

struct ApiResponse {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
};

// Refusal of a request that a web page could have sent, or of a body that is not JSON, or
// nullopt.
std::optional<ApiResponse> GuardRequest(const ApiRequest& request);

// What the HTTP server hands requests to.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // True when Handle answers this request without blocking (the server then answers it on a
  // network thread; every other request runs on its worker pool).
  virtual bool Quick(const ApiRequest& request) const = 0;
  // Thread-safe; may block unless Quick.
  virtual ApiResponse Handle(const ApiRequest& request) = 0;
};

class Api final : public RequestHandler {
 public:
  Api(std::shared_ptr<CoreLauncher> core, std::shared_ptr<OpenVpnRunner> openvpn,
      std::shared_ptr<LogBuffer> log);

  // "ping", "logs", the OpenVPN status and availability, and requests for no route.
  bool Quick(const ApiRequest& request) const override;
  ApiResponse Handle(const ApiRequest& request) override;

 private:
  std::shared_ptr<CoreLauncher> core_;
  std::shared_ptr<OpenVpnRunner> openvpn_;
  std::shared_ptr<LogBuffer> log_;
};

}  // namespace korvel::helper
