/*
 * Turns control-channel lines into actions and results back into lines. Incoming text is parsed
 * into a document, which ViewAction checks and DecodeAction copies into an owning Action. Outgoing
 * results mostly meet in AppendResultLine, which fixes the key order by writing the keys by hand;
 * the paths whose data is already JSON text build the same shape themselves. Each finished line
 * goes to the control channel.
 */
#include "core/action.hpp"

#include <boost/json.hpp>

#include <cstdio>

#include "common/format.hpp"
#include "core/params.hpp"
#include "core/server.hpp"

namespace json = boost::json;

namespace korvel::core {

Result<ActionView> ViewAction(const json::value& doc) {
  // Static, so the default Data pointer stays valid after the return, even when the document has
  // no "data".
  static const json::value kNull;
  ActionView action;
  action.Data = &kNull;
  if (doc.is_null()) return action;  // "null" decodes to an empty action
  if (!doc.is_object()) {
    return Fail(Sprintf("cannot unmarshal %s into Action", JsonKindName(doc)));
  }
  for (auto& [key, value] : doc.get_object()) {
    if (key == "id" || key == "method") {
      // A null "id" or "method" counts as absent and leaves the view empty; any other non-string
      // fails the whole action.
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return Fail(Sprintf("cannot unmarshal %s into Action field %s of type string",
                            JsonKindName(value), std::string_view(key)));
      }
      (key == "id" ? action.Id : action.Method) = value.get_string();
    } else if (key == "data") {
      action.Data = &value;
    }
  }
  return action;
}

Result<Action> DecodeAction(std::string_view line) {
  json::error_code ec;
  json::value doc = json::parse(line, ec, {}, ParseOptions());
  if (ec) return Fail(Error(ec.message(), ec));
  auto view = ViewAction(doc);
  if (!view) return Fail(view.error());
  // Id and Method are copied because the view points into doc, which dies with this function. Data
  // is then moved out of doc rather than copied.
  Action action{std::string(view->Id), std::string(view->Method), nullptr};
  if (doc.is_object()) {
    if (auto* data = doc.get_object().if_contains("data")) action.Data = std::move(*data);
  }
  return action;
}

namespace {

// Appends the compact JSON text of what the serializer was reset to.
void appendJson(std::string& out, json::serializer& sr) {
  // Text longer than the buffer arrives in pieces of at most 512 bytes, each appended before the
  // next read overwrites it.
  char buf[512];
  while (!sr.done()) {
    auto part = sr.read(buf, sizeof buf);
    out.append(part.data(), part.size());
  }
}

}  // namespace

void AppendResultLine(std::string& out, std::string_view id, std::string_view method,
                      const json::value& data, int code) {
  // Scalars and strings are written without allocating; only nested data needs the
  // serializer's own stack.
  json::serializer sr;
  out += "{\"id\":";
  sr.reset(json::string_view(id.data(), id.size()));
  appendJson(out, sr);
  out += ",\"method\":";
  sr.reset(json::string_view(method.data(), method.size()));
  appendJson(out, sr);
  out += ",\"data\":";
  // The serializer keeps only the pointer, so data must stay alive until appendJson has drained
  // it.
  sr.reset(&data);
  appendJson(out, sr);
  out += ",\"code\":";
  // The longest int, -2147483648, takes 11 characters plus the terminator, so 16 bytes never
  // truncate.
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%d", code);
  out.append(digits, static_cast<size_t>(n));
  out += "}\n";
}

std::string SerializeResult(const ActionResult& r) {
  std::string out;
  out.reserve(48 + r.Id.size() + r.Method.size());
  AppendResultLine(out, r.Id, r.Method, r.Data, r.Code);
  out.pop_back();  // the line feed
  return out;
}

void Send(const ActionResult& result) {
  std::string line;
  line.reserve(64 + result.Id.size() + result.Method.size());
  AppendResultLine(line, result.Id, result.Method, result.Data, result.Code);
  Channel().SendLines(line);
}

void ActionResult::success(json::value data) {
  Data = std::move(data);
  Code = 0;
  Send(*this);
}

// Pastes dataJson in unparsed, so it must be one complete JSON value without raw line feeds, which
// would split the record.
void ActionResult::successJSON(std::string_view dataJson) {
  Data = nullptr;
  Code = 0;
  std::string line;
  // Keys, quotes, code and line feed take 39 bytes, so 48 suffices unless escaping lengthens the
  // id or method.
  line.reserve(48 + Id.size() + Method.size() + dataJson.size());
  json::serializer sr;
  line += "{\"id\":";
  sr.reset(json::string_view(Id.data(), Id.size()));
  appendJson(line, sr);
  line += ",\"method\":";
  sr.reset(json::string_view(Method.data(), Method.size()));
  appendJson(line, sr);
  line += ",\"data\":";
  line += dataJson;
  line += ",\"code\":0}\n";
  Channel().SendLines(line);
}

void ActionResult::error(json::value data) {
  Data = std::move(data);
  Code = -1;
  Send(*this);
}

void SendMessage(std::string_view type, json::value data) {
  ActionResult r;
  // Id stays empty and Code 0, which marks a push that answers no action.
  r.Method = "message";
  json::object msg;
  msg["type"] = type;
  msg["data"] = std::move(data);
  r.Data = std::move(msg);
  Send(r);
}

void AppendMessageLine(std::string& out, std::string_view type, std::string_view dataJson) {
  out += "{\"id\":\"\",\"method\":\"message\",\"data\":{\"type\":";
  // The type is serialised, so it gains its quotes and escapes here; dataJson must already be
  // JSON.
  out += json::serialize(json::string_view(type));
  out += ",\"data\":";
  out += dataJson;
  out += "},\"code\":0}\n";
}

void SendMessageRaw(std::string_view type, std::string_view dataJson) {
  std::string line;
  AppendMessageLine(line, type, dataJson);
  Channel().SendLines(line);
}

json::value DelayToJson(const Delay& d) {
  json::object o;
  o["url"] = d.Url;
  o["name"] = d.Name;
  o["value"] = d.Value;
  return o;
}

}  // namespace korvel::core
