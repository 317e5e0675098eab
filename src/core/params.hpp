#pragma once
// Decoding of the JSON texts that actions carry as their data.

#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::core {

// The options of every JSON parse of the control channel: documents may nest as deep as the
// value tree accepts (the library's default stops at 32).
const boost::json::parse_options& ParseOptions();

// Parses a JSON text that must hold an object (null counts as an empty object).
Result<boost::json::object> DecodeObject(std::string_view text, std::string_view record);

// Typed reads of optional members: absent or null leaves `out` untouched; a member of the
// wrong type is an error naming the record and key.
Status ReadString(const boost::json::object& o, std::string_view key, std::string_view record,
                  std::string& out);
Status ReadBool(const boost::json::object& o, std::string_view key, std::string_view record,
                bool& out);
Status ReadInt(const boost::json::object& o, std::string_view key, std::string_view record,
               int64_t& out);
Status ReadStringList(const boost::json::object& o, std::string_view key,
                      std::string_view record, std::vector<std::string>& out);

std::string_view JsonKindName(const boost::json::value& v);

}  // namespace korvel::core
