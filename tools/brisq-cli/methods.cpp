/*
 * Describes the control methods in one constant table and turns the core's JSON messages and
 * replies into text for the terminal. The table is built on first use and is the only data shared
 * between calls; the formatters work from their arguments alone. Judging a reply goes back to the
 * table, because for some methods code 0 is not enough and the reply text must also be empty.
 * Pushed messages get a tailored line when their type and shape are recognised, and raw JSON
 * otherwise.
 */
#include "methods.hpp"

#include <boost/json.hpp>

#include "common/format.hpp"

namespace korvel::cli {

namespace json = boost::json;

const std::vector<MethodInfo>& Methods() {
  // Columns follow the field order of MethodInfo: Name, Data, Reply, EmptyTextIsSuccess. The first
  // three are string_views that own nothing, so entries must be literals or other text that
  // outlives the table. The last column changes how ReplySucceeded judges a reply, so set it only
  // where a non-empty text means an error.
  static const std::vector<MethodInfo> kMethods = {
      {"initBrisq", "JSON text {home-dir, version}", "true or false", false},
      {"getIsInit", "-", "boolean", false},
      {"setupConfig", "JSON text {config}", "\"\" or the error", true},
      {"updateConfig", "JSON text of the settings to change", "\"\" or the error", true},
      {"validateConfig", "configuration text (@FILE reads a file)", "\"\" or the error", true},
      {"getConfig", "path of a configuration file", "the decoded document", false},
      {"setState", "JSON text of the state", "true", false},
      {"startListener", "-", "true", false},
      {"stopListener", "-", "true", false},
      {"getProxies", "-", "proxy name -> proxy", false},
      {"changeProxy", "JSON text {group-name, proxy-name}", "\"\" or the error", true},
      {"asyncTestDelay", "JSON text {proxy-name, test-url, timeout}", "the delay record", false},
      {"healthCheck", "group name (none: every group)", "\"\"", false},
      {"healthProbe", "-", "\"ok\" or \"\"", false},
      {"getExternalProviders", "-", "the provider list", false},
      {"getExternalProvider", "provider name", "one provider or \"\"", false},
      {"updateExternalProvider", "provider name", "\"\" or the error", true},
      {"sideLoadExternalProvider", "JSON text {provider-name, data}", "\"\" or the error", true},
      {"getTraffic", "-", "{down, up} of the last second", false},
      {"getTotalTraffic", "-", "{down, up} in total", false},
      {"resetTraffic", "-", "true", false},
      {"getConnections", "-", "the live connections", false},
      {"closeConnections", "-", "true", false},
      {"resetConnections", "-", "true", false},
      {"closeConnection", "connection id", "true, or false when unknown", false},
      {"getMemory", "-", "bytes in use", false},
      {"forceGc", "-", "true", false},
      {"startLog", "-", "true", false},
      {"stopLog", "-", "true", false},
      {"setUiActive", "boolean", "true", false},
      {"setScreenActive", "boolean", "true", false},
      {"updateGeoData", "JSON text {geo-type, geo-name}", "\"\" or the error", true},
      {"getCountryCode", "IP address", "country code or \"\"", false},
      {"getCoreVersion", "-", "version text", false},
      {"shutdown", "-", "true", false},
      {"crash", "-", "true, then the core ends", false},
  };
  return kMethods;
}

// Exact, case-sensitive scan; returns nullptr for an unknown name. The pointer refers into the
// static table, so callers must not free it.
const MethodInfo* FindMethod(std::string_view name) {
  for (const auto& m : Methods()) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

namespace {

// A missing key gives "", a string comes back without quotes, and anything else as its JSON: 443
// gives "443", null gives "null". Only a missing key or an empty string therefore counts as empty
// for the callers.
std::string text(const json::object& o, std::string_view key) {
  auto v = o.if_contains(key);
  if (!v) return "";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// "example.com:80", "[::1]:443", "1.2.3.4:53".
std::string endpoint(const json::object& m, std::string_view hostKey, std::string_view ipKey,
                     std::string_view portKey) {
  std::string host = text(m, hostKey);
  if (host.empty()) host = text(m, ipKey);
  // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
  // from the port's: "::1" with 443 becomes "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + text(m, portKey);
}

}  // namespace

// The branches for log, delay and request also require data to be an object; when it isn't, the
// message falls through to the generic line at the end.
std::string DescribePush(const json::object& message) {
  std::string type = text(message, "type");
  const json::value* data = message.if_contains("data");
  if (type == "log" && data && data->is_object()) {
    return Sprintf("[%s] %s", text(data->as_object(), "LogLevel"),
                   text(data->as_object(), "Payload"));
  }
  if (type == "loaded") return "configuration loaded";
  if (type == "delay" && data && data->is_object()) {
    const auto& d = data->as_object();
    auto v = d.if_contains("value");
    // Anything but a signed integer, including a missing value, becomes -1 and so reads as
    // "failed". Zero means the test is still running, and 35 prints "35 ms".
    int64_t ms = v && v->is_int64() ? v->as_int64() : -1;
    std::string result = ms < 0 ? "failed" : ms == 0 ? "testing" : Sprintf("%d ms", ms);
    return Sprintf("delay: %s %s", text(d, "name"), result);
  }
  if (type == "request" && data && data->is_object()) {
    const auto& r = data->as_object();
    const json::value* meta = r.if_contains("metadata");
    std::string line = "connection:";
    if (meta && meta->is_object()) {
      const auto& m = meta->as_object();
      std::string network = text(m, "network");
      // toupper is undefined for negative char values, hence the cast to unsigned char first.
      for (auto& c : network) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      line += Sprintf(" %s %s -> %s", network, endpoint(m, "", "sourceIP", "sourcePort"),
                      endpoint(m, "host", "destinationIP", "destinationPort"));
    }
    // Outermost first: "auto > proxy-a".
    std::string chain;
    if (auto c = r.if_contains("chains"); c && c->is_array()) {
      for (const auto& hop : c->as_array()) {
        std::string name = hop.is_string() ? std::string(hop.as_string()) : json::serialize(hop);
        // Hops arrive innermost first, so each one is put in front: ["proxy-a", "auto"] goes from
        // "proxy-a" to "auto > proxy-a".
        chain = chain.empty() ? name : name + " > " + chain;
      }
    }
    if (!chain.empty()) line += " via " + chain;
    std::string rule = text(r, "rule");
    if (!rule.empty()) {
      std::string payload = text(r, "rulePayload");
      // The comma belongs to the payload: "DOMAIN" with "example.com" gives
      // "(DOMAIN,example.com)", while a rule without payload gives just "(DOMAIN)".
      line += Sprintf(" (%s%s)", rule, payload.empty() ? "" : "," + payload);
    }
    return line;
  }
  return Sprintf("%s: %s", type.empty() ? "message" : type,
                 data ? json::serialize(*data) : std::string("null"));
}

std::string DescribeReplyData(const json::value* data) {
  if (!data) return "null";
  if (data->is_string()) {
    json::error_code ec;
    // With the error code, text that isn't JSON doesn't throw and is shown as a quoted string.
    // Only objects and arrays are unwrapped, so the text "123" keeps its quotes and can be told
    // from the number 123.
    json::value inner = json::parse(data->as_string(), ec);
    if (!ec && (inner.is_object() || inner.is_array())) return json::serialize(inner);
  }
  return json::serialize(*data);
}

bool ReplySucceeded(std::string_view method, const json::object& reply) {
  auto code = reply.if_contains("code");
  if (!code || *code != json::value(0)) return false;
  const MethodInfo* m = FindMethod(method);
  // A method not in the table is judged by its code alone. For a flagged one, data must be present
  // and an empty string: code 0 with "no such group" is a failure, and so is code 0 without data.
  if (m && m->EmptyTextIsSuccess) {
    auto data = reply.if_contains("data");
    return data && data->is_string() && data->as_string().empty();
  }
  return true;
}

}  // namespace korvel::cli
