#pragma once
// Share-link subscriptions to proxy maps. Many subscriptions are not a YAML "proxies" list
// but one link per line ("vmess://...", "ss://...", "trojan://..."), often base64-encoded as
// a whole; ConvertsV2Ray turns every link it recognises into the option map ParseProxy reads
// (the keys of the proxy catalogue), so a provider builds them as if they came from YAML.
//
// Schemes: ss, ssr, vmess (base64 JSON or URL form), vless, trojan, tuic, hysteria,
// hysteria2 / hy2 (also "+realm"), anytls, mierus (one map per port and protocol pair),
// http, https, socks, socks5, socks5h. Unknown schemes and malformed links are skipped; the
// VMess/VLESS URL form logs "error:<why> line:<link>" at warning level for what it refuses.
//
// Pure functions over bytes (no I/O besides that warning), thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/error.hpp"
#include "common/value/value.hpp"

namespace korvel::convert {

// The names given during one conversion. The first use of a name keeps it; a later use
// becomes "<name>-01", "-02", ... skipping every name already given (so "a", "a", "a-01"
// become "a", "a-01", "a-01-01": no name is given twice).
class NameTable {
 public:
  NameTable() {
    counters_.reserve(200);
    given_.reserve(200);
  }
  std::string UniqueName(std::string_view name);

 private:
  std::unordered_map<std::string, int> counters_;
  std::unordered_set<std::string> given_;
};

// Browser User-Agent texts; links without one get a random entry where a WebSocket
// transport sends headers.
std::span<const std::string_view> BrowserUserAgents();
std::string_view RandomUserAgent();

// The content (raw, or base64 of the whole list) as a value tree whose root is the list of
// proxy maps, in the order of the links. Fails with "convert v2ray subscribe error: format
// invalid" when no link was recognised.
Result<value::Value> ConvertsV2Ray(std::string_view content);

}  // namespace korvel::convert
