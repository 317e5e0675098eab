#pragma once
// Readers of the geo list files (protocol buffers, as protoc would encode):
//   site list: list { repeated entry = 1 }  entry { string country_code = 1;
//     repeated Domain domain = 2 }  Domain { Type type = 1 (Plain 0, Regex 1, Domain 2,
//     Full 3); string value = 2; repeated Attribute attribute = 3 }  Attribute { string key = 1;
//     oneof { bool bool_value = 2; int64 int_value = 3 } }
//   IP list: list { repeated entry = 1 }  entry { string country_code = 1;
//     repeated CIDR cidr = 2; bool reverse_match = 3 }  CIDR { bytes ip = 1; uint32 prefix = 2 }
// Unknown fields are skipped as the wire format allows.
//
// Two loaders find one entry by its code (ignoring ASCII case): "standard" decodes the whole
// file and takes the first match; "memconservative" streams the file and decodes only the
// matching entry, skipping every other one by its length. Both give the same entry.
// Blocking file reads; call off the I/O threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::geodata {

struct Attribute {
  std::string Key;
  bool BoolValue = false;
  int64_t IntValue = 0;
};

struct SiteDomain {
  enum Kind : uint8_t { kPlain = 0, kRegex = 1, kDomain = 2, kFull = 3 };
  uint8_t Type = kPlain;  // as stored; values beyond kFull are kept so matchers can refuse them
  std::string Value;
  std::vector<Attribute> Attributes;
};

struct SiteEntry {
  std::string CountryCode;
  std::vector<SiteDomain> Domains;
};

struct CIDR {
  std::string IP;  // 4 or 16 bytes in a valid file
  uint32_t Prefix = 0;
};

struct IPEntry {
  std::string CountryCode;
  std::vector<CIDR> Cidrs;
  bool ReverseMatch = false;
};

// Decoders of whole files in memory (the "standard" loader's step, and the fuzz target's).
Result<std::vector<SiteEntry>> DecodeSiteList(std::string_view bytes);
Result<std::vector<IPEntry>> DecodeIPList(std::string_view bytes);

// The entry with this code from the file, by the named loader. Errors:
// "unable to locate GeoData loader %s", "failed to open file: %s, base error: %s",
// "failed to decode geodata file: %s, base error: %s", "list %s not found" /
// "country %s not found".
Result<SiteEntry> LoadSiteEntry(const std::string& path, std::string_view code,
                                std::string_view loader);
Result<IPEntry> LoadIPEntry(const std::string& path, std::string_view code,
                            std::string_view loader);

}  // namespace korvel::geodata
