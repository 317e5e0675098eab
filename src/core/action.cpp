#include "core/action.hpp"

#include <boost/json.hpp>

#include "common/format.hpp"
#include "core/params.hpp"
#include "core/server.hpp"

namespace json = boost::json;

namespace korvel::core {


Result<Action> DecodeAction(std::string_view line) {
  json::error_code ec;
  json::value doc = json::parse(line, ec, {}, ParseOptions());
  if (ec) return Fail(Error(ec.message(), ec));
  Action action;
  if (doc.is_null()) return action;  // "null" decodes to an empty action
  if (!doc.is_object()) {
    return Fail(Sprintf("cannot unmarshal %s into Action", JsonKindName(doc)));
  }
  auto& obj = doc.as_object();
  for (auto& [key, value] : obj) {
    if (key == "id" || key == "method") {
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return Fail(Sprintf("cannot unmarshal %s into Action field %s of type string",
                            JsonKindName(value), std::string_view(key)));
      }
      (key == "id" ? action.Id : action.Method) = std::string(value.as_string());
    } else if (key == "data") {
      action.Data = std::move(value);
    }
  }
  return action;
}

namespace {

std::string resultLine(const ActionResult& r, std::string_view dataJson) {
  std::string out;
  out.reserve(48 + r.Id.size() + r.Method.size() + dataJson.size());
  out += "{\"id\":";
  out += json::serialize(json::string_view(r.Id));
  out += ",\"method\":";
  out += json::serialize(json::string_view(r.Method));
  out += ",\"data\":";
  out += dataJson;
  out += ",\"code\":";
  out += std::to_string(r.Code);
  out += '}';
  return out;
}

}  // namespace

std::string SerializeResult(const ActionResult& r) { return resultLine(r, json::serialize(r.Data)); }

void Send(const ActionResult& result) { Channel().Send(SerializeResult(result)); }

void ActionResult::success(json::value data) {
  Data = std::move(data);
  Code = 0;
  Send(*this);
}

void ActionResult::successJSON(std::string_view dataJson) {
  Data = nullptr;
  Code = 0;
  Channel().Send(resultLine(*this, dataJson));
}

void ActionResult::error(json::value data) {
  Data = std::move(data);
  Code = -1;
  Send(*this);
}

void SendMessage(std::string_view type, json::value data) {
  ActionResult r;
  r.Method = "message";
  json::object msg;
  msg["type"] = type;
  msg["data"] = std::move(data);
  r.Data = std::move(msg);
  Send(r);
}

void AppendMessageLine(std::string& out, std::string_view type, std::string_view dataJson) {
  out += "{\"id\":\"\",\"method\":\"message\",\"data\":{\"type\":";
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
