#pragma once
// URLs and query strings read the way share links are written by the programs that make
// them: lenient where links usually are (any text in a fragment, UTF-8 host names, "=" and
// "," in user names), strict where a mistake would change what is connected to (escapes,
// ports, the user information). Pure functions, thread-safe.
//
// Parse splits at the first "#" (fragment), then the scheme, then the first "?" (query),
// then "//" authority up to the first "/" (user information before its last "@"), the rest
// being the path. Host, path, user name, password and fragment are percent-decoded; the
// query is kept raw for ParseQuery. Control characters anywhere, a bad "%" escape, a
// non-digit port, or a host or user information with characters they may not hold, fail.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::convert {

struct URL {
  std::string Scheme;  // lower case
  bool HasUser = false;
  std::string Username;
  bool HasPassword = false;
  std::string Password;
  std::string Host;  // host with port, decoded; IPv6 literals keep their brackets
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  // Host without port and brackets; port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
};

std::optional<URL> ParseURL(std::string_view text);

// Decodes "%XX" escapes ("+" stays); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);
// The same, "+" read as a blank.
std::optional<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);

// key=value pairs split at "&", in the order written. A pair holding ";" or a bad escape is
// left out, as is an empty key.
class Query {
 public:
  static Query Parse(std::string_view raw);
  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Del(std::string_view key);
  bool Empty() const { return items_.empty(); }
  // Sorted by key, escaped: "a=1&b=x+y".
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace korvel::convert
