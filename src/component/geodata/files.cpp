/*
 * Scans the home directory for the database files and turns what it finds into paths. The Path
 * functions read the directory and store the name found in gNames; the File functions just join
 * the stored name to the home directory. A Path call therefore has to come first for a file with
 * different letter case to be opened. gMu guards gNames, and the directory scan runs outside it.
 */
#include "component/geodata/files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "constant/path.hpp"

namespace korvel::geodata {

namespace {

struct Names {
  std::string site = "GeoSite.dat";
  std::string ipList = "GeoIP.dat";
  std::string mmdb = "geoip.zeltdb";
  std::string asn = "ASN.mmdb";
  std::string bundle = "BundleQBX.7z";
};

std::mutex gMu;
Names gNames;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Looks the names up, remembers the one found in `slot`, and gives the path: the found file,
// else home/fallback (the remembered name when fallback is null); "" when the home directory
// cannot be read.
std::string lookup(std::initializer_list<std::string_view> names, std::string Names::*slot,
                   const char* fallback) {
  std::string home = constant::HomeDir();
  auto found = FindFileName(home, names);
  if (!found) return {};
  std::lock_guard l(gMu);
  if (!found->empty()) {
    gNames.*slot = *found;
    return constant::JoinPath(home, *found);
  }
  // A miss leaves the slot as it was; with a fallback the path does not depend on it.
  return constant::JoinPath(home, fallback ? std::string(fallback) : gNames.*slot);
}

}  // namespace

std::optional<std::string> FindFileName(const std::string& dir,
                                        std::initializer_list<std::string_view> names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    bool wanted = false;
    for (auto want : names) wanted = wanted || equalFold(n, want);
    if (!wanted) continue;
    struct stat st;
    std::string full = constant::JoinPath(dir, std::string(n));
    // stat follows links, so a link to a plain file counts and one that leads nowhere does not.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.emplace_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes the choice repeatable: GEOIP.dat comes before
  // GeoIP.dat because E sorts below e.
  std::sort(files.begin(), files.end());
  return files.empty() ? std::string() : files.front();
}

std::string GeoSitePath() { return lookup({"GeoSite.dat"}, &Names::site, "GeoSite.dat"); }
std::string GeoIPPath() { return lookup({"GeoIP.dat"}, &Names::ipList, "GeoIP.dat"); }
std::string MMDBPath() {
  // The order of these names has no effect: with Country.mmdb and geoip.db both present,
  // Country.mmdb wins because C sorts before g.
  return lookup({"Country.mmdb", "geoip.db", "geoip.zeltdb"}, &Names::mmdb, "geoip.zeltdb");
}
std::string ASNPath() { return lookup({"ASN.mmdb"}, &Names::asn, nullptr); }
std::string BundlePath() { return lookup({"BundleQBX.7z"}, &Names::bundle, nullptr); }

std::string GeoSiteFile() {
  std::lock_guard l(gMu);
  return constant::JoinPath(constant::HomeDir(), gNames.site);
}
std::string GeoIPFile() {
  std::lock_guard l(gMu);
  return constant::JoinPath(constant::HomeDir(), gNames.ipList);
}

void ResetFileNames() {
  std::lock_guard l(gMu);
  gNames = Names{};
}

}  // namespace korvel::geodata
