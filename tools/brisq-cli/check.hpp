#pragma once
// Checking a configuration file before it runs: the whole decode and parse of the engine,
// nothing opened or started. Every message of the engine keeps its text; what is added here
// is the place in the file (line and column, also for errors that name only a list index or
// a key path) and a hint: the allowed values of an enumeration, the nearest known key for an
// unknown one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/parse.hpp"

namespace korvel::cli {

struct Diagnostic {
  bool IsError = true;
  uint32_t Line = 0;  // 1-based; 0 when the place is not known
  uint32_t Column = 0;
  std::string Message;
};

struct CheckResult {
  std::vector<Diagnostic> Items;
  // The parsed configuration when there was no error.
  config::ConfigPtr Parsed;
  // Listener entries of the document, name -> type, for banners.
  std::vector<std::pair<std::string, std::string>> ListenerTypes;
  bool HasErrors() const;
};

// Reads and checks the file. An unreadable file (missing, a directory, no permission) is one
// error without a place. Geo databases that the rules need and the home directory lacks are
// downloaded only with `downloads` (as the core would when it runs the file); otherwise their
// absence is the error. JSON documents are read as the YAML they also are, as the core does.
CheckResult CheckConfigFile(const std::string& path, bool downloads = false);
CheckResult CheckConfigText(std::string text, bool downloads = false);

// "FILE:LINE:COLUMN: message", or "FILE: message" without a place; warnings say so.
std::string Format(const std::string& path, const Diagnostic& d);

// The known key nearest to `key` by edit distance, or "" when none is close.
std::string NearestKey(const std::string& key, const std::vector<std::string>& known);

}  // namespace korvel::cli
