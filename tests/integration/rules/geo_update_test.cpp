// Geo database downloads over nginx and a server that cuts its answer short: every database,
// first download and update, against a 404, a 500, an answer that is not a database, a valid
// one, the same content again (and 304 to the conditional request) and a body cut off
// mid-way. A failure keeps what was on disk (nothing, or the old file) and leaves no
// temporary file behind; a success puts the new file there whole. Lookups run on another
// thread throughout.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "component/geodata/files.hpp"
#include "component/geodata/geo_files_testing.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/settings.hpp"
#include "component/updater/updater.hpp"
#include "constant/path.hpp"
#include "log/capture_testing.hpp"
#include "origin.hpp"

namespace korvel::geodata {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Origin;

struct Kind {
  Database db;
  std::string file;      // the name on disk
  std::string fresh;     // the name a first download takes
  std::string initName;  // in Init's messages
  std::string name;      // in the update's messages
  std::function<Status()> init, update;
  std::string v1, v2;  // two valid files
};

std::string sites(const std::string& dir, const char* host) {
  std::string out = dir + "/sites-" + host;
  EXPECT_TRUE(testing::Encode(dir, "GeoSiteList",
                              Sprintf("entry { country_code: \"cn\" domain { type: Domain value: "
                                      "\"%s\" } }",
                                      host),
                              out));
  return testing::Slurp(out);
}
std::string ips(const std::string& dir, int third) {
  std::string out = dir + "/ips-" + std::to_string(third);
  EXPECT_TRUE(testing::Encode(
      dir, "GeoIPList",
      "entry { country_code: \"cn\" " +
          testing::CidrText({1, 0, static_cast<uint8_t>(third), 0}, 24) + " }",
      out));
  return testing::Slurp(out);
}
std::string mmdb(const std::string& dir, const std::string& layout, const std::string& value) {
  std::string out = dir + "/" + layout + "-" + value.substr(0, 5) + ".mmdb";
  EXPECT_TRUE(testing::WriteMMDB(dir, layout, "1.2.3.0,1.2.3.255," + value + "\n", out));
  return testing::Slurp(out);
}

class GeoUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new std::string(testing::TempDir("geo-update-work"));
    home_ = new std::string(testing::TempDir("geo-update-home"));
    constant::SetHomeDir(*home_);
    updater::Install();
    const std::string& w = *work_;
    kinds_ = new std::vector<Kind>{
        {Database::kGeoSite, "GeoSite.dat", "GeoSite.dat", "GeoSite.dat", "GeoSite", InitGeoSite,
         updater::UpdateGeoSite, sites(w, "one.test"), sites(w, "two.test")},
        {Database::kGeoIP, "GeoIP.dat", "GeoIP.dat", "GeoIP.dat", "GeoIP",
         [] {
           SetGeodataMode(true);
           return InitGeoIP();
         },
         updater::UpdateGeoIp, ips(w, 1), ips(w, 2)},
        {Database::kMMDB, "Country.mmdb", "geoip.zeltdb", "MMDB", "MMDB",
         [] {
           SetGeodataMode(false);
           return InitGeoIP();
         },
         updater::UpdateMMDB, mmdb(w, "country", "US"), mmdb(w, "country", "CA")},
        {Database::kASN, "ASN.mmdb", "ASN.mmdb", "ASN.mmdb", "ASN", InitASN, updater::UpdateASN,
         mmdb(w, "asn", "64500|One"), mmdb(w, "asn", "64501|Two")},
    };
  }
  static void TearDownTestSuite() {
    testing::RemoveDir(*work_);
    testing::RemoveDir(*home_);
    delete kinds_;
    delete work_;
    delete home_;
  }
  void SetUp() override {
    ASSERT_TRUE(origin_.Ready);
    // Lookups on the databases all through each case.
    looker_ = std::thread([this] {
      IpAddr ip = *IpAddr::Parse("1.2.3.4");
      std::vector<std::string> codes;
      while (!stop_.load()) {
        codes.clear();
        LookupCode(ip, codes);
        if (!codes.empty() && codes[0] != "us" && codes[0] != "ca") odd_.fetch_add(1);
        auto asn = LookupASN(ip);
        if (!asn.Number.empty() && asn.Number != "64500" && asn.Number != "64501") odd_.fetch_add(1);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    looker_.join();
    EXPECT_EQ(odd_.load(), 0u);
  }
  // A clean home for one case: no database files, nothing cached, readers closed.
  void reset(const Kind& k, const std::string& url, const std::string* current) {
    ResetForTests();
    for (const auto& e : fs::directory_iterator(*home_)) {
      if (e.path().filename() != "cache.db") fs::remove_all(e.path());
    }
    if (current) testing::Spit(*home_ + "/" + k.file, *current);
    GeoXUrl u;
    (k.db == Database::kGeoSite ? u.GeoSite : k.db == Database::kGeoIP ? u.GeoIp
     : k.db == Database::kMMDB  ? u.Mmdb
                                : u.ASN) = url;
    SetGeoXUrl(u);
    SetGeodataMode(k.db == Database::kGeoIP);
    // Update refreshes an initialised database; mark it as one without touching its file.
    if (current) ASSERT_TRUE(k.init());
  }
  // What is on disk, named: "v1", "v2", "<none>" or "<other>" (binary files print badly).
  std::string onDisk(const Kind& k, bool fresh = false) const {
    std::string p = *home_ + "/" + (fresh ? k.fresh : k.file);
    if (!fs::exists(p)) return "<none>";
    std::string b = testing::Slurp(p);
    return b == k.v1 ? "v1" : b == k.v2 ? "v2" : "<other>";
  }
  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(*home_)) {
      if (e.path().filename().string().find(".download-") != std::string::npos) return true;
    }
    return false;
  }

  static std::string* work_;
  static std::string* home_;
  static std::vector<Kind>* kinds_;
  Origin origin_;
  std::thread looker_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> odd_{0};
};
std::string* GeoUpdate::work_;
std::string* GeoUpdate::home_;
std::vector<Kind>* GeoUpdate::kinds_;

struct Scenario {
  const char* label;
  std::function<std::string(Origin&, const Kind&)> serve;  // the URL
  const char* why;  // what the error text ends with; nullptr for success
};

TEST_F(GeoUpdate, DownloadTable) {
  korvel::testing::CutServer cut(std::string(100, 'x'), 1000);
  std::vector<Scenario> scenarios = {
      {"404", [](Origin& o, const Kind&) { return o.Url("missing.bin"); }, ": 404 Not Found"},
      {"500",
       [](Origin& o, const Kind&) {
         o.Put("fail/db.bin", "x");
         o.Put("fail/db.bin.fail", "");
         return o.Url("fail/db.bin");
       },
       ": 500 Internal Server Error"},
      {"not a database",
       [](Origin& o, const Kind&) {
         o.Put("junk.bin", "<html>not found, really</html>");
         return o.Url("junk.bin");
       },
       ""},
      {"cut mid-body", [&](Origin&, const Kind&) { return cut.Url("db.bin"); }, ""},
      {"valid",
       [](Origin& o, const Kind& k) {
         o.Put("good.bin", k.v2);
         return o.Url("good.bin");
       },
       nullptr},
  };
  for (const Kind& k : *kinds_) {
    for (const auto& s : scenarios) {
      for (bool update : {false, true}) {
        SCOPED_TRACE(k.name + " / " + s.label + (update ? " / update" : " / first download"));
        std::string url = s.serve(origin_, k);
        reset(k, url, update ? &k.v1 : nullptr);
        log::testing::Capture cap;
        Status st = update ? k.update() : k.init();
        EXPECT_FALSE(leftovers());
        if (!s.why) {
          ASSERT_TRUE(st) << st.error().Text();
          EXPECT_EQ(onDisk(k, !update), "v2") << "the new file is not there whole";
          if (!update) EXPECT_TRUE(cap.Has("start download"));
          continue;
        }
        ASSERT_FALSE(st);
        std::string text = st.error().Text();
        std::string head = update ? (std::string(s.label) == "not a database"
                                         ? "invalid " + k.name + " database file: "
                                         : "can't download " + k.name + " database file: ")
                                  : "can't download " + k.initName + ": ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        if (*s.why) EXPECT_TRUE(text.ends_with(s.why)) << text;
        EXPECT_EQ(onDisk(k, !update), update ? "v1" : "<none>");
      }
    }
  }
}

// The same content again, and then 304 to the conditional request, change nothing.
TEST_F(GeoUpdate, UnchangedContentKeepsTheFile) {
  for (const Kind& k : *kinds_) {
    SCOPED_TRACE(k.name);
    std::string path = "same-" + k.file;
    origin_.Put(path, k.v1);
    reset(k, origin_.Url(path), &k.v1);
    auto before = fs::last_write_time(*home_ + "/" + k.file);
    ASSERT_TRUE(k.update());
    EXPECT_EQ(fs::last_write_time(*home_ + "/" + k.file), before);
    origin_.Put(path, k.v2);
    // nginx's tag is the file's time and size: give the new file a time of its own.
    fs::last_write_time(origin_.Www(path), fs::file_time_type::clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(k.update());  // 200: the new content, its tag kept
    EXPECT_EQ(onDisk(k), "v2");
    ASSERT_TRUE(k.update());  // asked with the tag: 304
    EXPECT_EQ(onDisk(k), "v2");
    auto r = origin_.Requests(path, 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].rfind("304 \"", 0), 0u) << r[2];
    EXPECT_FALSE(leftovers());
  }
}

// A valid update is used at once: the lists are loaded again, the readers reopened.
TEST_F(GeoUpdate, AValidUpdateIsUsed) {
  const Kind& site = (*kinds_)[0];
  origin_.Put("site.bin", site.v2);
  reset(site, origin_.Url("site.bin"), &site.v1);
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->MatchDomain("one.test"));
  ASSERT_TRUE(site.update());
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->MatchDomain("two.test"));

  const Kind& country = (*kinds_)[2];
  origin_.Put("country.bin", country.v2);
  reset(country, origin_.Url("country.bin"), &country.v1);
  std::vector<std::string> codes;
  LookupCode(*IpAddr::Parse("1.2.3.4"), codes);
  EXPECT_EQ(codes, std::vector<std::string>{"us"});
  ASSERT_TRUE(country.update());
  codes.clear();
  LookupCode(*IpAddr::Parse("1.2.3.4"), codes);
  EXPECT_EQ(codes, std::vector<std::string>{"ca"});

  // All initialised databases at once; a second run while one goes is refused.
  const Kind& asn = (*kinds_)[3];
  origin_.Put("asn.bin", asn.v2);
  SetGeoXUrl({"", origin_.Url("country.bin"), origin_.Url("asn.bin"), origin_.Url("site.bin")});
  ASSERT_TRUE(InitASN());
  log::testing::Capture cap;
  ASSERT_TRUE(updater::UpdateGeoDatabases());
  EXPECT_TRUE(cap.Has("[GEO] Start updating GEO database"));
  EXPECT_TRUE(cap.Has("[GEO] Updating GEO database"));
  EXPECT_EQ(LookupASN(*IpAddr::Parse("1.2.3.4")).Number, "64501");
  origin_.Remove("asn.bin");
  auto failed = updater::UpdateGeoDatabases();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "can't download ASN database file: 404 Not Found");
  EXPECT_TRUE(cap.Has("[GEO] update GEO database error: can't download ASN database file: 404"));
}

// While an update of every database runs, another is refused; the schedule runs them on its
// period (below an hour is an hour, warned) until it is turned off.
TEST_F(GeoUpdate, OneRunAtATimeAndTheSchedule) {
  using namespace std::chrono_literals;
  const Kind& asn = (*kinds_)[3];
  origin_.Put("asn.bin", asn.v2);
  reset(asn, origin_.Url("asn.bin"), &asn.v1);
  log::testing::Capture cap;
  origin_.Pause();
  Status first = Ok();
  std::thread running([&] { first = updater::UpdateGeoDatabases(); });
  bool started = korvel::testing::Eventually([&] { return cap.Has("[GEO] Updating GEO database"); });
  Status second = started ? updater::UpdateGeoDatabases() : Ok();
  origin_.Resume();
  running.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "GEO database is updating, skip");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(LookupASN(*IpAddr::Parse("1.2.3.4")).Number, "64501");

  updater::SetAutoUpdateHourForTests(20ms);
  updater::SetAutoUpdate(true, 0);
  EXPECT_TRUE(cap.Has("[GEO] geo-update-interval 0 is below one hour, updating every hour"));
  EXPECT_GE(origin_.Requests("asn.bin", 3).size(), 3u);
  updater::SetAutoUpdate(false, 0);
  updater::SetAutoUpdateHourForTests(1h);
  EXPECT_EQ(onDisk(asn), "v2");
}

}  // namespace
}  // namespace korvel::geodata
