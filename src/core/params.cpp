/*
 * Turns JSON text into an object and copies its optional members into typed variables.
 * DecodeObject comes first; the Read functions then look a key up through member, check the JSON
 * kind and write the caller's variable only when the value fits. Errors carry the record name the
 * caller passes in, so the text tells which message was malformed. The parse options are the only
 * state kept, built once on first use.
 */
#include "core/params.hpp"

#include <boost/json/parse.hpp>
#include <cmath>

#include "common/format.hpp"
#include "common/value/value.hpp"

namespace json = boost::json;

namespace korvel::core {

std::string_view JsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

namespace {

Error typeError(const json::value& v, std::string_view record, std::string_view key,
                std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %s.%s of type %s", JsonKindName(v), record,
                key, want);
}

// Folds an absent key and an explicit null into nullptr, which is why the readers treat both as
// not given. The pointer aims into the object and holds only while that object is unchanged.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

}  // namespace

const json::parse_options& ParseOptions() {
  static const json::parse_options options = [] {
    json::parse_options o;
    o.max_depth = value::kMaxDepth;
    return o;
  }();
  return options;
}

Result<json::object> DecodeObject(std::string_view text, std::string_view record) {
  json::error_code ec;
  json::value v = json::parse(text, ec, {}, ParseOptions());
  if (ec) return Fail(Error(ec.message(), ec));
  if (v.is_null()) return json::object{};
  if (!v.is_object()) {
    return Fail(Errorf("json: cannot unmarshal %s into value of type %s", JsonKindName(v), record));
  }
  return std::move(v.as_object());
}

Status ReadString(const json::object& o, std::string_view key, std::string_view record,
                  std::string& out) {
  const json::value* v = member(o, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(typeError(*v, record, key, "string"));
  out = std::string(v->as_string());
  return Ok();
}

Status ReadBool(const json::object& o, std::string_view key, std::string_view record,
                bool& out) {
  const json::value* v = member(o, key);
  if (!v) return Ok();
  if (!v->is_bool()) return Fail(typeError(*v, record, key, "bool"));
  out = v->as_bool();
  return Ok();
}

// Accepts a number by value rather than by spelling: 3.0 and 1e3 are parsed as doubles and give 3
// and 1000, while 3.5 fails. The 9.2e18 bound lies just under the int64 maximum of about 9.223e18,
// so the cast from double cannot overflow.
Status ReadInt(const json::object& o, std::string_view key, std::string_view record,
               int64_t& out) {
  const json::value* v = member(o, key);
  if (!v) return Ok();
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v->as_uint64());
  } else if (v->is_double() && std::trunc(v->as_double()) == v->as_double() &&
             std::abs(v->as_double()) < 9.2e18) {
    out = static_cast<int64_t>(v->as_double());
  } else {
    return Fail(typeError(*v, record, key, "int"));
  }
  return Ok();
}

Status ReadStringList(const json::object& o, std::string_view key, std::string_view record,
                      std::vector<std::string>& out) {
  const json::value* v = member(o, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(typeError(*v, record, key, "[]string"));
  // Collected aside, so a bad element at any position leaves the caller's list as it was; an empty
  // array does replace it with an empty list.
  std::vector<std::string> items;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return Fail(typeError(item, record, key, "string"));
    items.emplace_back(item.as_string());
  }
  out = std::move(items);
  return Ok();
}

}  // namespace korvel::core
