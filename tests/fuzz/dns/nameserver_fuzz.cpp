// Nameserver address lists (one address per input line): refused with an error or parsed
// into records of the known kinds; never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns/nameserver.hpp"

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (bool rules : {false, true}) {
    auto r = korvel::dns::ParseNameServers(lines, rules, false);
    if (!r) continue;
    for (const auto& ns : *r) {
      check(ns.Net == "" || ns.Net == "tcp" || ns.Net == "tls" || ns.Net == "https" ||
            ns.Net == "quic" || ns.Net == "dhcp" || ns.Net == "system" || ns.Net == "rcode");
      if (ns.Net != "system" && ns.Net != "dhcp") check(!ns.Addr.empty());
      if (rules) check(!ns.ProxyName.empty());
    }
  }
  return 0;
}
