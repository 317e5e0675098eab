#pragma once
// The helper's routes over plain request records, independent of the HTTP server that feeds
// them (so routing and the request checks are testable without sockets).
//
// Only local programs may drive the helper, never a web page: a request carrying an Origin
// header (every browser adds one to cross-site writes), naming a Host other than the loopback
// (a rebound domain name) or sending a body that is not JSON (what a form or a simple
// cross-site request can send) is refused before any route runs. Routes that change anything
// accept POST only. Thread-safe; handlers may block (they run off the network threads).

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

// Refusal of a request that a web page could have sent, or nullopt.
std::optional<ApiResponse> GuardRequest(const ApiRequest& request, bool route_has_body);

class Api {
 public:
  Api(std::shared_ptr<CoreLauncher> core, std::shared_ptr<OpenVpnRunner> openvpn,
      std::shared_ptr<LogBuffer> log);

  ApiResponse Handle(const ApiRequest& request);

 private:
  std::shared_ptr<CoreLauncher> core_;
  std::shared_ptr<OpenVpnRunner> openvpn_;
  std::shared_ptr<LogBuffer> log_;
};

}  // namespace korvel::helper
