/*
 * Turns one request record into one response by finding its route in a constant table, running the
 * request checks, testing the method and then calling the launcher, the runner or the log.
 * Refusals return early, so the backends are reached only by requests that passed every earlier
 * step. Quick and Handle read the same table, which keeps the server's choice of thread in line
 * with the route that runs. Api holds no lock of its own; it only shares ownership of the three
 * objects and relies on their locking.
 */
#include "api.hpp"

#include <string_view>

#include "params.hpp"

namespace korvel::helper {
namespace {

enum class Route {
  kPing,
  kStart,
  kStop,
  kReplaceCore,
  kLogs,
  kOpenVpnAvailable,
  kOpenVpnStart,
  kOpenVpnStop,
  kOpenVpnStatus,
};

struct RouteInfo {
  std::string_view path;
  Route route;
  bool changes;  // POST only
  bool quick;    // answered without blocking
};

// In each row the two flags are opposites: what changes state may block, what only reads is quick.
// A new route needs a row here and a case in Handle.
constexpr RouteInfo kRoutes[] = {
    {"/ping", Route::kPing, false, true},
    {"/start", Route::kStart, true, false},
    {"/stop", Route::kStop, true, false},
    {"/replace_core", Route::kReplaceCore, true, false},
    {"/logs", Route::kLogs, false, true},
    {"/openvpn/available", Route::kOpenVpnAvailable, false, true},
    {"/openvpn/start", Route::kOpenVpnStart, true, false},
    {"/openvpn/stop", Route::kOpenVpnStop, true, false},
    {"/openvpn/status", Route::kOpenVpnStatus, false, true},
};

const RouteInfo* findRoute(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target; "/ping?x=1" becomes "/ping".
  // The match is exact, so "/pingx" finds nothing.
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool loopbackHost(std::string_view host) {
  host = trim(host);
  std::string_view name = host;
  // An IPv6 literal has colons of its own, so the port is split off after the bracket:
  // "[::1]:47890" gives the name "[::1]" and the rest ":47890". Anything else after the bracket is
  // refused.
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(0, end + 1);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  std::string n = lower(name);
  return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

ApiResponse text(int status, std::string body) {
  ApiResponse r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

}  // namespace

std::optional<ApiResponse> GuardRequest(const ApiRequest& req) {
  // Presence alone decides, so even the value "null" is refused. A missing Host passes below,
  // while an empty one does not.
  if (req.Origin) return text(403, "requests from web pages are not accepted\n");
  if (req.Host && !loopbackHost(*req.Host)) return text(403, "host not accepted\n");
  if (!req.Body.empty()) {
    if (req.ContentType) {
      std::string_view type = *req.ContentType;
      // "Application/JSON; charset=utf-8" is cut at the semicolon, trimmed and lower-cased before
      // the comparison.
      type = trim(type.substr(0, type.find(';')));
      if (lower(type) != "application/json") {
        return text(415, "request body must be application/json\n");
      }
    }
    if (auto json = CheckJson(req.Body); !json) return text(400, json.error().Text());
  }
  return std::nullopt;
}

Api::Api(std::shared_ptr<CoreLauncher> core, std::shared_ptr<OpenVpnRunner> openvpn,
         std::shared_ptr<LogBuffer> log)
    : core_(std::move(core)), openvpn_(std::move(openvpn)), log_(std::move(log)) {}

bool Api::Quick(const ApiRequest& req) const {
  const RouteInfo* info = findRoute(req.Target);
  return !info || info->quick;
}

ApiResponse Api::Handle(const ApiRequest& req) {
  const RouteInfo* info = findRoute(req.Target);
  // Runs before the 404 and 405 answers, so a refused caller gets the same reply whether or not
  // the route exists.
  if (auto refused = GuardRequest(req)) return *refused;
  if (!info) return text(404, "not found\n");
  // POST is accepted on each route, GET only where nothing changes, and other methods nowhere.
  if (req.Method != "POST" && (info->changes || req.Method != "GET")) {
    return text(405, "method not allowed\n");
  }

  switch (info->route) {
    case Route::kPing:
      return text(200, core_->AllowedDigest());
    case Route::kStart: {
      auto p = DecodeStartParams(req.Body);
      if (!p) return text(400, p.error().Text());
      // A launcher refusal is also a 200; the caller tells success by the empty body.
      return text(200, core_->Start(*p));
    }
    case Route::kStop:
      core_->Stop();
      return text(200, "");
    case Route::kReplaceCore: {
      auto p = DecodeReplaceParams(req.Body);
      if (!p) return text(400, p.error().Text());
      return text(200, core_->ReplaceCore(*p));
    }
    case Route::kLogs: {
      ApiResponse r = text(200, log_->Text());
      r.ContentType = "text/plain";
      return r;
    }
    case Route::kOpenVpnAvailable:
      return text(200, openvpn_->Available() ? "1" : "0");
    case Route::kOpenVpnStart: {
      auto p = DecodeOpenVpnParams(req.Body);
      if (!p) return text(400, p.error().Text());
      return text(200, openvpn_->Start(p->Config));
    }
    case Route::kOpenVpnStop:
      openvpn_->Stop();
      return text(200, "");
    case Route::kOpenVpnStatus: {
      ApiResponse r = text(200, StatusJson(openvpn_->Status()));
      r.ContentType = "application/json";
      return r;
    }
  }
  return text(404, "not found\n");
}

}  // namespace korvel::helper
