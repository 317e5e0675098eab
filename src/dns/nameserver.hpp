#pragma once
// Nameserver addresses: the one-string syntax of every upstream in the "dns" section
// ("8.8.8.8", "tcp://1.1.1.1", "tls://dns.example:853#proxy", "https://host/dns-query#RULES",
// "rcode://refused", "system", "dhcp://eth0") and the record it parses to.
//
// Pure functions; NameServer is a plain value.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::dns {

struct NameServer {
  // Client kind: "" (UDP), "tcp", "tls", "https", "quic", "dhcp", "system", "rcode".
  std::string Net;
  // host:port, the server URL (https), the interface (dhcp) or the code name (rcode).
  std::string Addr;
  // An outbound to use, set programmatically; normally absent.
  constant::ProxyAdapterPtr ProxyAdapter;
  // An outbound name, "RULES", an interface name, or empty.
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool operator==(const NameServer& o) const {
    return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter &&
           ProxyName == o.ProxyName && PreferH3 == o.PreferH3 && Params == o.Params;
  }
  // The parameter's value ("" when absent).
  std::string Param(const std::string& key) const {
    auto it = Params.find(key);
    return it == Params.end() ? std::string() : it->second;
  }
  // Only the exact text "true" switches a boolean parameter on.
  bool Flag(const std::string& key) const { return Param(key) == "true"; }
};

// The names an "rcode://" address may carry, with their codes.
bool RcodeByName(std::string_view name, uint8_t& code);

// Parses every address; the first bad one fails the list ("DNS NameServer[%d] format error:
// %s", "DNS NameServer[%d] unsupport scheme: %s", "unsupported RCode type: %s"). With
// respectRules an address without an outbound name goes through the rules ("RULES").
// Equal records are kept once, the first time they appear.
Result<std::vector<NameServer>> ParseNameServers(std::span<const std::string> servers,
                                                 bool respectRules, bool preferH3);

}  // namespace korvel::dns
