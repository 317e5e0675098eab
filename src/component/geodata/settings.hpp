#pragma once
// The geo settings in force, replaced by each configuration apply: geodata mode (GEOIP from
// the IP list file instead of the country database), the list loader, the site matcher and
// the four download addresses. Thread-safe.

#include <string>
#include <string_view>

namespace korvel::geodata {

inline constexpr std::string_view kLoaderStandard = "standard";
inline constexpr std::string_view kLoaderMemConservative = "memconservative";
inline constexpr std::string_view kMatcherSuccinct = "succinct";
inline constexpr std::string_view kMatcherMph = "mph";

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};

void SetGeodataMode(bool on);
bool GeodataMode();
// "standard" or "memconservative" (the default; "memc" is read as it).
void SetLoader(std::string_view loader);
std::string Loader();
// "mph" ("hybrid" is read as it) or "succinct" (the default, and anything else).
void SetSiteMatcher(std::string_view matcher);
std::string SiteMatcherKind();
void SetGeoXUrl(GeoXUrl urls);
GeoXUrl GetGeoXUrl();

}  // namespace korvel::geodata
