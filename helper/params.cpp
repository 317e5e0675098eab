#include "params.hpp"

#include <initializer_list>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/format.hpp"

namespace korvel::helper {
namespace {

namespace json = boost::json;

Result<json::value> parse(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Fail(Sprintf("invalid JSON: %s", ec.message()));
  return v;
}

Result<json::object> parseObject(std::string_view body) {
  auto v = parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("invalid JSON: the body is not an object");
  return std::move(v->as_object());
}

Status member(const json::object& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Fail(Sprintf("missing member %q", key));
  if (!it->value().is_string()) return Fail(Sprintf("member %q is not a string", key));
  out = std::string(it->value().as_string());
  return Ok();
}

}  // namespace

Status CheckJson(std::string_view body) {
  if (auto v = parse(body); !v) return Fail(v.error());
  return Ok();
}

Result<StartParams> DecodeStartParams(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  StartParams p;
  for (auto [key, out] : {std::pair{"path", &p.Path}, std::pair{"arg", &p.Arg},
                          std::pair{"home_dir", &p.HomeDir}}) {
    if (auto s = member(*obj, key, *out); !s) return Fail(s.error());
  }
  return p;
}

Result<ReplaceParams> DecodeReplaceParams(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  ReplaceParams p;
  for (auto [key, out] : {std::pair{"pending", &p.Pending}, std::pair{"target", &p.Target}}) {
    if (auto s = member(*obj, key, *out); !s) return Fail(s.error());
  }
  return p;
}

Result<OpenVpnParams> DecodeOpenVpnParams(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  OpenVpnParams p;
  if (auto s = member(*obj, "config", p.Config); !s) return Fail(s.error());
  return p;
}

}  // namespace korvel::helper
