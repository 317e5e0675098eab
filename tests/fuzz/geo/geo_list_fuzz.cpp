// A geo list file as it may arrive from a download: decoded as a site list and as an IP list;
// a decoded site list builds both matchers, which must agree on a few hosts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "component/geodata/geolist.hpp"
#include "component/geodata/site_matcher.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)geodata::DecodeIPList(bytes);
  auto sites = geodata::DecodeSiteList(bytes);
  if (!sites) return 0;
  for (const auto& e : *sites) {
    auto a = geodata::NewSuccinctMatcher(e.Domains);
    auto b = geodata::NewMphMatcher(e.Domains);
    if (a.has_value() != b.has_value()) __builtin_trap();
    if (!a) continue;
    for (const auto& d : e.Domains) {
      for (std::string_view h : {std::string_view(d.Value), std::string_view("a.example.com")}) {
        if ((*a)->MatchDomain(h) != (*b)->MatchDomain(h)) __builtin_trap();
      }
    }
  }
  return 0;
}
