#pragma once
// The process-wide geo databases: the site list (GEOSITE), the IP list (GEOIP in geodata
// mode), the country database (GEOIP otherwise) and the ASN database (IP-ASN), all files of
// the home directory.
//
// Init* make sure a file exists and is usable, downloading it when it is missing or damaged
// (through the downloader the updater installs; a download is verified before it replaces
// anything). Matchers are loaded once per list and shared; the MaxMind DB readers open on
// first use and are replaced whole after an update, the old one closing after its last lookup.
// A reader that cannot be opened is logged and lookups answer nothing until a later use opens
// it: nothing here ends the process.
//
// Threads: every function is safe from any thread. Init*, the Load* calls on a miss and
// VerifyFile block on files (and Init* on downloads): control threads only. Lookup*, the
// matchers and IsLAN never block and never allocate beyond the codes they return.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "component/geodata/site_matcher.hpp"
#include "component/mmdb/mmdb.hpp"
#include "constant/matcher.hpp"

namespace korvel::geodata {

enum class Database { kGeoIP, kMMDB, kASN, kGeoSite };
// "GeoIP", "MMDB", "ASN", "GeoSite": the names in update messages.
std::string_view DatabaseName(Database db);

// Fetches url into a temporary file beside path, checks it (VerifyFile) and renames it over
// path; on any failure path is left as it was. Installed by the updater.
using Downloader =
    std::function<Status(Database db, const std::string& url, const std::string& path)>;
void SetDownloader(Downloader d);
Status Download(Database db, const std::string& url, const std::string& path);

// A site or IP list that decodes (standard loader) and holds the entry "cn"; a MaxMind DB that
// opens and answers a lookup. The error says what is wrong.
Status VerifyFile(Database db, const std::string& path);

Status InitGeoSite();
// The IP list in geodata mode, else the country database.
Status InitGeoIP();
Status InitASN();
// Whether the Init of the database ran (the updater refreshes only those).
bool Initialised(Database db);

// GEOSITE: "name", "!name" (negated), "name@attr1@attr2" (only entries with every attribute).
Result<SiteMatcherPtr> LoadGeoSiteMatcher(std::string_view name);

class IPListMatcher : public constant::IPMatcher {
 public:
  virtual size_t Count() const = 0;
};
using IPListMatcherPtr = std::shared_ptr<const IPListMatcher>;
// GEOIP in geodata mode: the addresses of the country's list ("!cn" negated).
Result<IPListMatcherPtr> LoadGeoIPMatcher(std::string_view country);

// The open readers (counted copies; null when the file cannot be opened now).
mmdb::ReaderPtr IPInstance();
mmdb::ReaderPtr ASNInstance();
// Country codes of the address from the country database (appended to out).
void LookupCode(const IpAddr& ip, std::vector<std::string>& out);
void LookupCode(const IpAddr& ip, constant::GeoCodes& out);
mmdb::ASN LookupASN(const IpAddr& ip);

void ClearGeoSiteCache();
void ClearGeoIPCache();
// The next use opens the file again (after it was replaced).
void ReloadIP();
void ReloadASN();

// Private, unspecified, loopback, multicast and link-local unicast addresses.
bool IsLAN(const IpAddr& ip);
// True when one of the codes equals the country ignoring ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
template <typename Codes>
bool HasCode(const Codes& codes, std::string_view country) {
  for (const auto& c : codes) {
    if (EqualFoldASCII(c, country)) return true;
  }
  return false;
}
// Whether the address belongs to the country (lower-case code, "lan" special) by the
// database in force: the country's IP list in geodata mode, the country database otherwise.
// A database that cannot be used answers false.
bool InCountry(const IpAddr& ip, std::string_view country);
// The DNS fallback filter: the address is present, not LAN and not in the country (for the
// country "lan": not LAN).
bool DnsFallbackFilter(const IpAddr& ip, std::string_view country);

// Installs the GEOSITE and GEOIP factories of constant/matcher.hpp (names and addresses for
// the DNS settings). Idempotent.
void InstallMatcherFactories();

// Forgets flags, caches and readers (tests).
void ResetForTests();

}  // namespace korvel::geodata
