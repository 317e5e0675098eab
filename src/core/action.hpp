#pragma once
// The records that travel over the control connection: the incoming Action, the outgoing
// ActionResult (keys written in the order id, method, data, code), pushed Messages and the
// Delay record.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::core {

struct Action {
  std::string Id;
  std::string Method;
  boost::json::value Data;  // null when absent
};

// Decodes one line. Unknown keys are ignored; "id" and "method" must be strings when present.
Result<Action> DecodeAction(std::string_view line);

// The fields of a parsed action line, pointing into its document (which must outlive this).
struct ActionView {
  std::string_view Id;
  std::string_view Method;
  const boost::json::value* Data = nullptr;  // never null: a null value when absent
};
// Checks a parsed line as DecodeAction does.
Result<ActionView> ViewAction(const boost::json::value& doc);

struct ActionResult {
  std::string Id;
  std::string Method;
  boost::json::value Data;
  int Code = 0;

  // Set the data with code 0 (success) or -1 (error) and send the line.
  void success(boost::json::value data);
  void error(boost::json::value data);
  // Code 0 with data already written as JSON text (a large reply, built as text).
  void successJSON(std::string_view dataJson);
};

// The compact JSON line of a result.
std::string SerializeResult(const ActionResult& result);
// Appends that line and its line feed to `out`.
void AppendResultLine(std::string& out, std::string_view id, std::string_view method,
                      const boost::json::value& data, int code);
// Serialises and sends one result line through the control channel.
void Send(const ActionResult& result);

inline constexpr std::string_view kMessageLoaded = "loaded";
inline constexpr std::string_view kMessageDelay = "delay";
inline constexpr std::string_view kMessageRequest = "request";
inline constexpr std::string_view kMessageLog = "log";

// Pushes {"id":"","method":"message","data":{"type":type,"data":data},"code":0}.
void SendMessage(std::string_view type, boost::json::value data);
// The same with data already serialised as JSON text.
void SendMessageRaw(std::string_view type, std::string_view dataJson);
// Appends that message line, with its line feed, to `out` (for pushing several in one write
// with ControlChannel::SendLines).
void AppendMessageLine(std::string& out, std::string_view type, std::string_view dataJson);

struct Delay {
  std::string Url;
  std::string Name;
  int32_t Value = 0;  // milliseconds; -1 failed or timed out; 0 started, no result yet
};
boost::json::value DelayToJson(const Delay& delay);

}  // namespace korvel::core
