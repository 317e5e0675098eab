#pragma once
// The control protocol as seen from the terminal: the method table that `call --list`
// prints, and readable lines for the messages the core pushes.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

struct MethodInfo {
  std::string_view Name;
  std::string_view Data;  // what DATA must be: "-", "text", "JSON text", "boolean", ...
  std::string_view Reply;
  // A non-empty text reply is the failure (setupConfig, changeProxy, ...).
  bool EmptyTextIsSuccess = false;
};

const std::vector<MethodInfo>& Methods();
const MethodInfo* FindMethod(std::string_view name);

// One readable line for a pushed message's data ({"type":..., "data":...}).
std::string DescribePush(const boost::json::object& message);

// A reply's data for the terminal: texts that hold JSON shown as that JSON.
std::string DescribeReplyData(const boost::json::value* data);

// Whether a reply means success: code 0, and for methods that answer an error text, "".
bool ReplySucceeded(std::string_view method, const boost::json::object& reply);

}  // namespace korvel::cli
