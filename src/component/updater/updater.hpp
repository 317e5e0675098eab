#pragma once
// Downloads and updates of the geo databases.
//
// Every download, first or later, counts only with a 2xx answer, is capped at kMaxDownload
// bytes, goes to a temporary file in the database's directory and must pass the database's
// check (a list decodes and holds "cn"; a MaxMind DB opens and answers a lookup) before it is
// renamed over the old file. On any failure the old file stays as it was and the error is
// returned; nothing is deleted before its replacement is in place. After an update the open
// reader is replaced (lookups in flight finish on the old one) or the list caches dropped.
// Updates of one database are serialised; UpdateGeoDatabases refuses to start while one runs.
//
// Threads: every function blocks (network and files) and is meant for control threads.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "component/geodata/geodata.hpp"

namespace korvel::updater {

inline constexpr uint64_t kMaxDownload = uint64_t{512} << 20;

// Installs the verified download as geodata's downloader (Init of a missing or damaged file).
// Idempotent.
void Install();

// Fetches url and puts it at path as described above. prev: the digest of the file in use;
// an answer with the same content (or 304 to the conditional request) leaves the file alone
// and gives changed = false.
struct Fetched {
  bool Changed = false;
};
Result<Fetched> DownloadVerified(geodata::Database db, const std::string& url,
                                 const std::string& path, bool knownFile);

// "updateGeoData" with the geo types "GeoIp", "MMDB", "ASN", "GeoSite".
Status UpdateGeoIp();
Status UpdateMMDB();
Status UpdateASN();
Status UpdateGeoSite();
// Every initialised database at once; the first error.
Status UpdateGeoDatabases();

// "geo-auto-update" and "geo-update-interval" (hours; below 1 taken as 1): UpdateGeoDatabases
// on that period from now. Replaces the schedule before; off stops it.
void SetAutoUpdate(bool enabled, int64_t hours);
// The length of the schedule's hour (tests); takes effect with the next SetAutoUpdate.
void SetAutoUpdateHourForTests(std::chrono::milliseconds hour);

}  // namespace korvel::updater
