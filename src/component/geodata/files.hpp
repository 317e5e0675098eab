#pragma once
// Where the geo databases and the rule-set bundle live: plain files of the home directory,
// found by name ignoring letter case (the directory's files taken in ascending byte order of
// their names; the first that matches one of the names looked for wins). The name found is
// remembered, and the loaders open the remembered name, so "geosite.dat" serves for
// "GeoSite.dat". Thread-safe.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::geodata {

// The name (as it is on disk) of the first plain file of dir that equals one of names
// ignoring ASCII case; "" when none does; nullopt when the directory cannot be read.
std::optional<std::string> FindFileName(const std::string& dir,
                                        std::initializer_list<std::string_view> names);

// Each looks the file up in the home directory and remembers the name found. When none
// exists: home/"GeoSite.dat", home/"GeoIP.dat", home/"geoip.zeltdb", home/ the remembered ASN
// name (first "ASN.mmdb"), home/ the remembered bundle name (first "BundleQBX.7z"). When the
// home directory cannot be read the path is empty.
std::string GeoSitePath();
std::string GeoIPPath();
std::string MMDBPath();
std::string ASNPath();
std::string BundlePath();

// home/ the remembered names, without a new lookup (what the loaders open).
std::string GeoSiteFile();
std::string GeoIPFile();

// Forgets the remembered names (tests).
void ResetFileNames();

}  // namespace korvel::geodata
