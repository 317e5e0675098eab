#pragma once
// JSON form of Metadata as the connection snapshot shows it: fields in declaration order with
// their snapshot keys, addresses as text ("" when absent), the three ports as JSON strings,
// absent country-code lists as null, enumerations by their text forms, the raw address
// objects left out. Lives apart from metadata.hpp so only its users pay for Boost.JSON.

#include <string>

#include "constant/metadata.hpp"

namespace boost::json {
class object;
}  // namespace boost::json

namespace korvel::constant {

// Appends the fields to out, in order (existing keys of out are kept; a key already present
// is overwritten in place).
void AppendMetadataJson(boost::json::object& out, const Metadata& m);
// The fields as a new object.
boost::json::object MetadataToJson(const Metadata& m);
// Appends the serialised object ("{...}") to out, without building a JSON tree; the same
// text as serialising MetadataToJson.
void WriteMetadataJson(std::string& out, const Metadata& m);

}  // namespace korvel::constant
