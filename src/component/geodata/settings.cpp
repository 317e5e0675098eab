/*
 * Keeps the process-wide geo settings: the mode in an atomic, the rest under one mutex and handed
 * out as copies. Changing the loader or matcher also drops the cached site lists.
 */
#include "component/geodata/settings.hpp"

#include <atomic>
#include <mutex>

#include "component/geodata/geodata.hpp"

namespace korvel::geodata {

namespace {

std::atomic<bool> gMode{false};
std::mutex gMu;
std::string gLoader(kLoaderMemConservative);
std::string gMatcher(kMatcherSuccinct);
GeoXUrl gUrls;

}  // namespace

// Relaxed order is enough, since the flag stands alone and publishes no other data.
void SetGeodataMode(bool on) { gMode.store(on, std::memory_order_relaxed); }
bool GeodataMode() { return gMode.load(std::memory_order_relaxed); }

void SetLoader(std::string_view loader) {
  // The short name is stored in its full form, so "memc" over the default counts as no change and
  // keeps the cache.
  std::string v(loader == "memc" ? kLoaderMemConservative : loader);
  bool changed;
  {
    std::lock_guard l(gMu);
    changed = gLoader != v;
    gLoader = std::move(v);
  }
  // Called after the lock is released: the mutex is not recursive, so code reached from here may
  // read the settings.
  if (changed) ClearGeoSiteCache();
}
std::string Loader() {
  std::lock_guard l(gMu);
  return gLoader;
}

void SetSiteMatcher(std::string_view matcher) {
  std::string v(matcher == "mph" || matcher == "hybrid" ? kMatcherMph : kMatcherSuccinct);
  bool changed;
  {
    std::lock_guard l(gMu);
    changed = gMatcher != v;
    gMatcher = std::move(v);
  }
  // Lists already built keep answering; later loads build the other kind.
  if (changed) ClearGeoSiteCache();
}
std::string SiteMatcherKind() {
  std::lock_guard l(gMu);
  return gMatcher;
}

void SetGeoXUrl(GeoXUrl urls) {
  std::lock_guard l(gMu);
  gUrls = std::move(urls);
}
GeoXUrl GetGeoXUrl() {
  std::lock_guard l(gMu);
  return gUrls;
}

}  // namespace korvel::geodata
