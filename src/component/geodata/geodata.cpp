/*
 * Turns geo database files into matchers and answers country and ASN lookups for addresses. The
 * Init functions make sure a file exists and passes a check, downloading it if not; the Load
 * functions build matchers from the list files and cache them by key; the lookup functions read
 * MaxMind databases through a ReaderCell that can be replaced while in use. The shared data sits
 * in one State object, with a mutex per database for its init. A replaced file takes effect after
 * the matching cache is cleared or the reader reloaded, which the Init functions do after a
 * download.
 */
#include "component/geodata/geodata.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/format.hpp"
#include "common/snapshot_cell.hpp"
#include "component/cidr/ip_cidr_set.hpp"
#include "component/geodata/files.hpp"
#include "component/geodata/geolist.hpp"
#include "component/geodata/settings.hpp"
#include "log/log.hpp"

namespace korvel::geodata {

namespace {

const Error kErrEmptyCode{"country code could not be empty"};
const Error kErrNoDownloader{"downloads are not available in this process"};

// An empty path, which the path functions give when the home directory cannot be read, counts as
// missing.
bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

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

// The result is a view into s, so it lives no longer than the text behind s.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Loads of one key run once even when many threads ask at the same time; a failed load is not
// kept, so the next request tries again.
template <typename T>
class LoadCache {
 public:
  // The first thread to ask for a key puts an empty slot in the map and runs load with no lock
  // held, so loads of other keys go on meanwhile. Later threads wait on the slot and copy its
  // result. load must not ask for its own key, or it would wait for itself, and must not throw, or
  // the waiters would never be woken.
  template <typename F>
  Result<T> Get(const std::string& key, F&& load) {
    std::shared_ptr<Slot> slot;
    bool owner = false;
    {
      std::lock_guard l(mu_);
      // A new key gets a null pointer here, and finding it null is what makes this thread the
      // owner.
      auto& s = map_[key];
      if (!s) {
        s = std::make_shared<Slot>();
        owner = true;
      }
      slot = s;
    }
    if (!owner) {
      std::unique_lock l(slot->mu);
      slot->cv.wait(l, [&] { return slot->result.has_value(); });
      // Threads that waited share the owner's failure as well; a new try is left to requests made
      // after the slot is gone from the map.
      return *slot->result;
    }
    Result<T> r = load();
    {
      std::lock_guard l(slot->mu);
      slot->result = r;
    }
    slot->cv.notify_all();
    if (!r) {
      std::lock_guard l(mu_);
      auto it = map_.find(key);
      // Clear may have run during the load and another thread may have put a new slot under this
      // key; comparing the pointers keeps that one in the map.
      if (it != map_.end() && it->second == slot) map_.erase(it);
    }
    return r;
  }
  // A load still running keeps its slot alive and hands its result to those already waiting, but
  // later requests load again.
  void Clear() {
    std::lock_guard l(mu_);
    map_.clear();
  }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> map_;
};

class CidrListMatcher final : public IPListMatcher {
 public:
  CidrListMatcher(cidr::IpCidrSet set, size_t count, bool negate)
      : set_(std::make_shared<const cidr::IpCidrSet>(std::move(set))), count_(count), negate_(negate) {}
  // Shares a set already built, so the negated form of a list needs no second copy.
  CidrListMatcher(std::shared_ptr<const cidr::IpCidrSet> set, size_t count, bool negate)
      : set_(std::move(set)), count_(count), negate_(negate) {}
  bool MatchIP(const IpAddr& ip) const override {
    bool in = set_->IsContain(ip.Is4In6() ? ip.Unmap() : ip);
    // With negate_ set the answer turns over: an address in the set gives true != true, which is
    // false.
    return in != negate_;
  }
  size_t Count() const override { return count_; }
  std::shared_ptr<const cidr::IpCidrSet> Set() const { return set_; }

 private:
  std::shared_ptr<const cidr::IpCidrSet> set_;
  size_t count_;
  bool negate_;
};

// One MaxMind DB reader: opened on first use, reopened after ReloadIP/ReloadASN, replaced
// whole while lookups go on.
struct ReaderCell {
  const char* label;  // "MMDB" or "ASN"
  std::string (*path)();
  SnapshotCell<mmdb::Reader> cell;
  // Starts true, so the first lookup opens the file.
  std::atomic<bool> stale{true};
  std::mutex openMu;
  bool failed = false;  // under openMu
  std::chrono::steady_clock::time_point lastFailure;

  // force: from a control thread, which may wait for a lookup that holds the lock.
  void ensure(bool force = false) {
    // The usual path, one atomic load and no lock. The acquire pairs with the release store at the
    // end, so a thread that sees false also sees the new reader.
    if (!stale.load(std::memory_order_acquire)) return;
    std::unique_lock l(openMu, std::defer_lock);
    if (force) {
      l.lock();
    } else if (!l.try_lock()) {
      return;  // another thread is opening it; this lookup answers from what is there
    }
    // Checked again under the lock: another thread may have opened the file while this one was
    // waiting.
    if (!stale.load(std::memory_order_relaxed)) return;
    auto now = std::chrono::steady_clock::now();
    // A file that failed to open is tried again at most once a second.
    if (!force && failed && now - lastFailure < std::chrono::seconds(1)) return;
    std::string p = path();
    log::Infoln(std::string("Load ") + label + " file: %s", p);
    auto r = mmdb::Reader::Open(p);
    if (!r) {
      log::Errorln(std::string("Can't load ") + label + ": %s", r.error());
      failed = true;
      lastFailure = now;
      // The cell is left alone and stale stays set, so lookups go on with the earlier reader, if
      // there was one, and a later call tries again.
      return;
    }
    // A warning and nothing more; the reader is still put to use.
    if (std::string_view(label) == "ASN" && (*r)->AsnLayout() == mmdb::ASNLayout::kUnsupported) {
      log::Warnln("Unsupported ASN type: %s", (*r)->DatabaseType());
    }
    failed = false;
    // The reader is stored before stale is cleared. In the other order a lookup could take the
    // cell for current and read the old contents.
    cell.Store(std::move(*r));
    stale.store(false, std::memory_order_release);
  }
  void reload() {
    stale.store(true, std::memory_order_release);
    {
      std::lock_guard l(openMu);
      // Lifts the one-second pause, so that a new file is not held back by a failure of the old
      // one.
      failed = false;
    }
  }
  void reset() {
    std::lock_guard l(openMu);
    cell.Store(nullptr);
    stale.store(true);
    failed = false;
  }
};

// Records which kind of GeoIP file passed its check. After a change of geodata mode the value no
// longer fits, and InitGeoIP checks the other file.
enum class IPVerified { kNone, kIPList, kMMDB };

struct State {
  std::mutex downloaderMu;
  Downloader downloader;

  // One mutex per database, so a slow download of one does not hold up the init of the others.
  std::mutex siteInitMu, ipInitMu, asnInitMu;
  // Atomic because Initialised reads them without taking the init mutexes.
  std::atomic<bool> siteInit{false}, ipInit{false}, asnInit{false};
  bool siteVerified = false;                  // under siteInitMu
  IPVerified ipVerified = IPVerified::kNone;  // under ipInitMu
  bool asnVerified = false;                   // under asnInitMu

  LoadCache<SiteMatcherPtr> sites;
  LoadCache<std::shared_ptr<const CidrListMatcher>> ips;

  ReaderCell country{"MMDB", MMDBPath};
  ReaderCell asn{"ASN", ASNPath};
};

State& state() {
  static State* s = new State();  // lives for the process: lookups may run at exit
  return *s;
}

// Builds the matcher for one list, keeping just the domains that carry all of attrs. listName and
// attrs arrive in lower case; key serves the load message and asked the warnings.
Result<SiteMatcherPtr> buildSiteMatcher(const std::string& listName,
                                        const std::vector<std::string>& attrs,
                                        const std::string& key, std::string_view asked,
                                        bool emptyAttributes) {
  log::Infoln("Load GeoSite rule: %s", key);
  auto entry = LoadSiteEntry(GeoSiteFile(), listName, Loader());
  if (!entry) return Fail(entry.error());
  std::vector<SiteDomain> domains;
  if (attrs.empty()) {
    domains = std::move(entry->Domains);
  } else {
    for (auto& d : entry->Domains) {
      bool all = true;
      for (const auto& want : attrs) {
        bool has = false;
        // The attribute keys in the file may be in any letter case, so they are compared without
        // regard to it.
        for (const auto& a : d.Attributes) has = has || equalFold(a.Key, want);
        all = all && has;
      }
      if (all) domains.push_back(std::move(d));
    }
    // Not an error: the matcher is then built from an empty list.
    if (domains.empty()) log::Warnln("attribute match no rule: geosite: %s", asked);
  }
  if (emptyAttributes) log::Warnln("empty attribute list: %s", asked);
  if (SiteMatcherKind() == kMatcherMph) return NewMphMatcher(domains);
  return NewSuccinctMatcher(domains);
}

Result<std::shared_ptr<const CidrListMatcher>> buildIPMatcher(const std::string& country) {
  log::Infoln("Load GeoIP rule: %s", country);
  auto entry = LoadIPEntry(GeoIPFile(), country, Loader());
  if (!entry) {
    log::Warnln("Load GeoIP rule: %s, error: %s", country, entry.error());
    return Fail(entry.error());
  }
  cidr::IpCidrSet set;
  for (const auto& c : entry->Cidrs) {
    // The length decides the address family, so anything but 4 or 16 bytes is refused before the
    // conversion. Three bytes 0a 00 01 are reported as ?0a0001.
    if (c.IP.size() != 4 && c.IP.size() != 16) {
      std::string hex;
      for (unsigned char b : c.IP) hex += Sprintf("%02x", int(b));
      return Fail(Errorf("error when loading GeoIP: invalid IP: %s", "?" + hex));
    }
    auto ip = IpAddr::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.IP.data()), c.IP.size()));
    // The cap keeps a huge value from turning negative as an int. The check that follows uses the
    // uncapped number, so 33 on an IPv4 address is an error and is not shortened.
    Prefix p{ip, static_cast<int>(std::min<uint32_t>(c.Prefix, 255))};
    if (c.Prefix > static_cast<uint32_t>(ip.BitLen())) {
      return Fail(Errorf("error when loading GeoIP: %w",
                         Errorf("invalid prefix length %d for %s", c.Prefix, ip.String())));
    }
    if (auto st = set.AddIpCidr(p); !st) {
      return Fail(Errorf("error when loading GeoIP: %w", st.error()));
    }
  }
  // The last change to the set: from here on it is const and matchers read it without a lock.
  set.Merge();
  // The count is the number of entries in the file, so two neighbouring ranges count as two
  // whatever Merge makes of them.
  return std::make_shared<const CidrListMatcher>(std::move(set), entry->Cidrs.size(), false);
}

// The database failed its check (or is missing): fetch it again; a failed fetch keeps the old
// file.
Status redownload(Database db, const std::string& url, const std::string& path) {
  return Download(db, url, path);
}

}  // namespace

std::string_view DatabaseName(Database db) {
  switch (db) {
    case Database::kGeoIP:
      return "GeoIP";
    case Database::kMMDB:
      return "MMDB";
    case Database::kASN:
      return "ASN";
    case Database::kGeoSite:
      return "GeoSite";
  }
  return "Unknown";
}

void SetDownloader(Downloader d) {
  std::lock_guard l(state().downloaderMu);
  state().downloader = std::move(d);
}

Status Download(Database db, const std::string& url, const std::string& path) {
  Downloader d;
  {
    std::lock_guard l(state().downloaderMu);
    // Copied under the lock and called outside it, so a long download does not block SetDownloader
    // or other downloads.
    d = state().downloader;
  }
  if (!d) return Fail(kErrNoDownloader);
  return d(db, url, path);
}

// Tries a file without touching the caches or the open readers. A list file has to yield its "cn"
// entry, read with the standard loader whatever Loader() says; a MaxMind file has to open and pass
// Probe.
Status VerifyFile(Database db, const std::string& path) {
  switch (db) {
    case Database::kGeoSite: {
      auto e = LoadSiteEntry(path, "cn", kLoaderStandard);
      if (!e) return Fail(e.error());
      return Ok();
    }
    case Database::kGeoIP: {
      auto e = LoadIPEntry(path, "cn", kLoaderStandard);
      if (!e) return Fail(e.error());
      return Ok();
    }
    case Database::kMMDB:
    case Database::kASN: {
      auto r = mmdb::Reader::Open(path);
      if (!r) return Fail(r.error());
      return (*r)->Probe();
    }
  }
  return Ok();
}

// The mutex is held through download and check, so callers that come at the same time wait and
// then find the work done. On failure siteVerified stays false and the next call starts over.
Status InitGeoSite() {
  State& s = state();
  std::lock_guard l(s.siteInitMu);
  // Set before the outcome is known: Initialised reports that an init was begun, not that it
  // succeeded.
  s.siteInit = true;
  std::string path = GeoSitePath();
  std::string url = GetGeoXUrl().GeoSite;
  if (!exists(path)) {
    log::Infoln("Can't find GeoSite.dat, start download");
    if (auto st = Download(Database::kGeoSite, url, path); !st) {
      return Fail(Errorf("can't download GeoSite.dat: %s", st.error()));
    }
    log::Infoln("Download GeoSite.dat finish");
    s.siteVerified = true;  // a download is checked before it is kept
    // Matchers built from an earlier file would otherwise go on being served from the cache.
    ClearGeoSiteCache();
  }
  if (!s.siteVerified) {
    // The check goes through the cache, so a good file leaves its "cn" matcher loaded for later
    // rules. A failed load is not kept and cannot hide the new file.
    if (auto m = LoadGeoSiteMatcher("CN"); !m) {
      log::Warnln("GeoSite.dat invalid, remove and download: %s", m.error());
      if (auto st = redownload(Database::kGeoSite, url, path); !st) {
        return Fail(Errorf("can't download GeoSite.dat: %s", st.error()));
      }
      ClearGeoSiteCache();
    }
    s.siteVerified = true;
  }
  return Ok();
}

// Geodata mode prepares the IP list file, the other mode the MaxMind country database. Both share
// ipVerified, so each change of mode brings a fresh check of the file now in use.
Status InitGeoIP() {
  State& s = state();
  std::lock_guard l(s.ipInitMu);
  s.ipInit = true;
  if (GeodataMode()) {
    std::string path = GeoIPPath();
    std::string url = GetGeoXUrl().GeoIp;
    if (!exists(path)) {
      log::Infoln("Can't find GeoIP.dat, start download");
      if (auto st = Download(Database::kGeoIP, url, path); !st) {
        return Fail(Errorf("can't download GeoIP.dat: %s", st.error()));
      }
      log::Infoln("Download GeoIP.dat finish");
      s.ipVerified = IPVerified::kIPList;
      ClearGeoIPCache();
    }
    if (s.ipVerified != IPVerified::kIPList) {
      if (auto m = LoadGeoIPMatcher("CN"); !m) {
        log::Warnln("GeoIP.dat invalid, remove and download: %s", m.error());
        if (auto st = redownload(Database::kGeoIP, url, path); !st) {
          return Fail(Errorf("can't download GeoIP.dat: %s", st.error()));
        }
        ClearGeoIPCache();
      }
      s.ipVerified = IPVerified::kIPList;
    }
    return Ok();
  }
  std::string path = MMDBPath();
  std::string url = GetGeoXUrl().Mmdb;
  if (!exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto st = Download(Database::kMMDB, url, path); !st) {
      return Fail(Errorf("can't download MMDB: %s", st.error()));
    }
    s.ipVerified = IPVerified::kMMDB;
    // ReloadIP takes the cell's own lock but no init mutex, so it can be called while ipInitMu is
    // held.
    ReloadIP();
  }
  if (s.ipVerified != IPVerified::kMMDB) {
    if (auto st = VerifyFile(Database::kMMDB, path); !st) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto d = redownload(Database::kMMDB, url, path); !d) {
        return Fail(Errorf("can't download MMDB: %s", d.error()));
      }
      ReloadIP();
    }
    s.ipVerified = IPVerified::kMMDB;
  }
  // A file that failed to open before (missing, damaged) is good now: open it at once.
  state().country.ensure(true);
  return Ok();
}

// Follows the MaxMind branch of InitGeoIP: download if missing, else check once and fetch again if
// the check fails, then open the reader.
Status InitASN() {
  State& s = state();
  std::lock_guard l(s.asnInitMu);
  s.asnInit = true;
  std::string path = ASNPath();
  std::string url = GetGeoXUrl().ASN;
  if (!exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto st = Download(Database::kASN, url, path); !st) {
      return Fail(Errorf("can't download ASN.mmdb: %s", st.error()));
    }
    log::Infoln("Download ASN.mmdb finish");
    s.asnVerified = true;
    ReloadASN();
  }
  if (!s.asnVerified) {
    if (auto st = VerifyFile(Database::kASN, path); !st) {
      log::Warnln("ASN invalid, remove and download");
      if (auto d = redownload(Database::kASN, url, path); !d) {
        return Fail(Errorf("can't download ASN: %s", d.error()));
      }
      ReloadASN();
    }
    s.asnVerified = true;
  }
  state().asn.ensure(true);
  return Ok();
}

bool Initialised(Database db) {
  State& s = state();
  switch (db) {
    case Database::kGeoSite:
      return s.siteInit.load();
    // InitGeoIP serves both kinds of file, so they share one flag.
    case Database::kGeoIP:
    case Database::kMMDB:
      return s.ipInit.load();
    case Database::kASN:
      return s.asnInit.load();
  }
  return false;
}

// Takes a list name with an optional leading ! and attributes after @. For "!Google@Ads @cn" the
// list is google, the attributes are ads and cn, and the cache key is "google@ads,cn". The ! is
// left out of the key, so a list and its negation share one cached matcher.
Result<SiteMatcherPtr> LoadGeoSiteMatcher(std::string_view name) {
  if (name.empty()) return Fail(kErrEmptyCode);
  bool negate = name.front() == '!';
  std::string_view rest = negate ? name.substr(1) : name;
  if (rest.empty()) return Fail(kErrEmptyCode);
  std::string lower = lowerAscii(rest);
  std::vector<std::string> parts;
  for (std::string_view s = lower;;) {
    size_t at = s.find('@');
    parts.emplace_back(s.substr(0, at));
    // The last part runs to the end of the text, and leaving here keeps npos + 1 out of
    // remove_prefix.
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  std::string listName(trimSpace(parts[0]));
  if (listName.empty()) return Fail(Errorf("empty listname in rule: %s", name));
  std::vector<std::string> attrs;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string a(trimSpace(parts[i]));
    // Empty attributes are dropped: "cn@" gives the key "cn" and so the same matcher as the plain
    // name, with a warning if this call is the one that loads it.
    if (!a.empty()) attrs.push_back(std::move(a));
  }
  std::string key = listName;
  if (!attrs.empty()) {
    key += "@";
    for (size_t i = 0; i < attrs.size(); ++i) key += (i ? "," : "") + attrs[i];
  }
  bool emptyAttributes = parts.size() > 1 && attrs.empty();
  auto m = state().sites.Get(key, [&] {
    return buildSiteMatcher(listName, attrs, key, rest, emptyAttributes);
  });
  if (!m) return Fail(m.error());
  return negate ? NegateSiteMatcher(*m) : *m;
}

Result<IPListMatcherPtr> LoadGeoIPMatcher(std::string_view country) {
  if (country.empty()) return Fail(kErrEmptyCode);
  bool negate = country.front() == '!';
  std::string_view rest = negate ? country.substr(1) : country;
  if (rest.empty()) return Fail(kErrEmptyCode);
  std::string lower = lowerAscii(rest);
  auto m = state().ips.Get(lower, [&] { return buildIPMatcher(lower); });
  if (!m) return Fail(m.error());
  if (!negate) return IPListMatcherPtr(*m);
  // The negated matcher is made anew for each call, but it shares the cached set and its count.
  return IPListMatcherPtr(std::make_shared<CidrListMatcher>((*m)->Set(), (*m)->Count(), true));
}

// Waits for an open in progress, unlike the lookups. If reopening fails, the reader from before is
// what the cell still holds.
mmdb::ReaderPtr IPInstance() {
  state().country.ensure(true);
  return state().country.cell.Load();
}

mmdb::ReaderPtr ASNInstance() {
  state().asn.ensure(true);
  return state().asn.cell.Load();
}

namespace {
template <typename Out>
void lookupCode(const IpAddr& ip, Out& out) {
  ReaderCell& c = state().country;
  // Not forced: while another thread opens the file, this lookup goes on with the present reader.
  // Without a reader out is left unchanged.
  c.ensure();
  c.cell.Read([&](const mmdb::Reader* r) {
    if (r) r->LookupCode(ip, out);
  });
}
}  // namespace

void LookupCode(const IpAddr& ip, std::vector<std::string>& out) { lookupCode(ip, out); }
void LookupCode(const IpAddr& ip, constant::GeoCodes& out) { lookupCode(ip, out); }

mmdb::ASN LookupASN(const IpAddr& ip) {
  ReaderCell& c = state().asn;
  c.ensure();
  return c.cell.Read([&](const mmdb::Reader* r) { return r ? r->LookupASN(ip) : mmdb::ASN{}; });
}

void ClearGeoSiteCache() { state().sites.Clear(); }
void ClearGeoIPCache() { state().ips.Clear(); }

// Marks the reader stale and reopens at once; lookups use the old one until the new one is stored.
// If the open fails the mark stays, and later lookups retry at most once a second.
void ReloadIP() {
  state().country.reload();
  state().country.ensure(true);
}

void ReloadASN() {
  state().asn.reload();
  state().asn.ensure(true);
}

bool IsLAN(const IpAddr& ip) {
  IpAddr a = ip.Unmap();
  return a.IsPrivate() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() ||
         a.IsLinkLocalUnicast();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return equalFold(a, b); }

bool InCountry(const IpAddr& ip, std::string_view country) {
  if (!ip.IsValid()) return false;
  if (country == "lan") return IsLAN(ip);
  if (GeodataMode()) {
    auto m = LoadGeoIPMatcher(country);
    // A list that cannot be loaded counts as no match.
    return m && (*m)->MatchIP(ip);
  }
  std::vector<std::string> codes;
  LookupCode(ip, codes);
  return HasCode(codes, country);
}

// True for a valid address that is neither LAN nor in the country. With "lan" as the country no
// database is needed, since LAN addresses have already been ruled out. If the country list cannot
// be loaded, InCountry gives false and the answer here is true.
bool DnsFallbackFilter(const IpAddr& ip, std::string_view country) {
  if (!ip.IsValid() || IsLAN(ip)) return false;
  if (country == "lan") return true;
  return !InCountry(ip, country);
}

namespace {

// Holds the country code and no reader, so a reloaded database takes effect in rules that are
// already built.
class CountryMatcher final : public constant::IPMatcher {
 public:
  explicit CountryMatcher(std::string country) : country_(std::move(country)) {}
  bool MatchIP(const IpAddr& ip) const override {
    std::vector<std::string> codes;
    LookupCode(ip, codes);
    return HasCode(codes, country_);
  }

 private:
  std::string country_;
};

}  // namespace

// Registers the functions that make GeoSite and GeoIP matchers for rules. Each runs its Init
// function first, so the first rule that needs a database is what brings the check or download,
// and a failure there fails the rule.
void InstallMatcherFactories() {
  constant::MatcherFactories f;
  f.GeoSite = [](std::string_view code) -> Result<constant::DomainMatcherPtr> {
    if (auto st = InitGeoSite(); !st) {
      log::Errorln("can't initial GeoSite: %s", st.error());
      return Fail(Errorf("can't initial GeoSite: %w", st.error()));
    }
    auto m = LoadGeoSiteMatcher(code);
    if (!m) return Fail(m.error());
    return constant::DomainMatcherPtr(*m);
  };
  f.GeoIP = [](std::string_view country) -> Result<constant::IPMatcherPtr> {
    std::string c = lowerAscii(country);
    // Handled before InitGeoIP, so a LAN rule works without any database file.
    if (c == "lan") {
      struct Lan final : constant::IPMatcher {
        bool MatchIP(const IpAddr& ip) const override { return IsLAN(ip); }
      };
      return constant::IPMatcherPtr(std::make_shared<Lan>());
    }
    if (auto st = InitGeoIP(); !st) {
      log::Errorln("can't initial GeoIP: %s", st.error());
      return Fail(Errorf("can't initial GeoIP: %w", st.error()));
    }
    // The mode is read when the matcher is made; a matcher already handed out keeps its kind if
    // the mode changes later.
    if (GeodataMode()) {
      auto m = LoadGeoIPMatcher(c);
      if (!m) return Fail(m.error());
      return constant::IPMatcherPtr(*m);
    }
    return constant::IPMatcherPtr(std::make_shared<CountryMatcher>(c));
  };
  constant::SetMatcherFactories(std::move(f));
}

// Takes the three init mutexes together, which scoped_lock does without risk of deadlock, then
// empties caches, readers and remembered file names. The downloader that was set stays in place.
void ResetForTests() {
  State& s = state();
  {
    std::scoped_lock l(s.siteInitMu, s.ipInitMu, s.asnInitMu);
    s.siteInit = s.ipInit = s.asnInit = false;
    s.siteVerified = s.asnVerified = false;
    s.ipVerified = IPVerified::kNone;
  }
  s.sites.Clear();
  s.ips.Clear();
  s.country.reset();
  s.asn.reset();
  ResetFileNames();
}

}  // namespace korvel::geodata
