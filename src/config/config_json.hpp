#pragma once
// The JSON form of RawConfig (the getConfig reply) and of document values. Kept apart from
// config.hpp so that only the users of this rendering compile Boost.JSON.

#include <boost/json/value.hpp>

#include "common/value/value.hpp"
#include "config/config.hpp"

namespace korvel::config {

// Every key in record order with its JSON name (the rule list under "rule"); enumerations
// as their texts, prefixes and addresses as text, free-form maps as they were written.
boost::json::value RawConfigToJson(const RawConfig& cfg);

// A document value as JSON: integers as numbers (beyond 64 bits as doubles), other numbers
// as doubles (infinities and NaN, which JSON cannot hold, as their YAML text), map keys as
// their scalar text. Maps keep their order.
boost::json::value ValueToJson(const value::Node& node);

// Decodes the JSON form held in an already parsed JSON value over the defaults. Numbers the
// parser turned into doubles reach free-form maps in their shortest text; to keep the exact
// text as written, decode the message text with value::Document::ParseJSON and
// DecodeRawConfig instead.
Result<RawConfig> RawConfigFromJson(const boost::json::value& v);

}  // namespace korvel::config
