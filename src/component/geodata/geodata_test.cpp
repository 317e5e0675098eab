/*
 * Checks the geo databases through real list files, encoded from text into a temporary home
 * directory for each test. The fixture puts the process-wide settings (home directory, loader,
 * site matcher, geodata mode, downloader) into a known state first, because they outlive a single
 * test. From there the tests cover decoding with both loaders, both matcher builds, the cached
 * Load* calls, file lookup by name, initialisation through a fake downloader and the DNS fallback
 * filter. Many expectations compare exact error texts and log lines, so rewording a message in the
 * code under test fails here.
 */
#include "component/geodata/geodata.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "component/geodata/files.hpp"
#include "component/geodata/geo_files_testing.hpp"
#include "component/geodata/geolist.hpp"
#include "component/geodata/settings.hpp"
#include "constant/path.hpp"
#include "log/capture_testing.hpp"

// Evaluates the expression once into st_, so a call with side effects can be passed, and reads the
// error only when there is one.
#define EXPECT_OK(expr)                               \
  do {                                                \
    auto st_ = (expr);                                \
    EXPECT_TRUE(st_) << (st_ ? "" : st_.error().Text()); \
  } while (0)
// Same as EXPECT_OK, but a failure returns from the enclosing function, which therefore has to
// return void.
#define ASSERT_OK(expr)                               \
  do {                                                \
    auto st_ = (expr);                                \
    ASSERT_TRUE(st_) << (st_ ? "" : st_.error().Text()); \
  } while (0)

namespace korvel::geodata {
namespace {

using testing::Encode;
using testing::CidrText;

// Order and number of the CN domains matter: tests index Domains[5] ("Both.Test") and expect
// eight. The last two values are not valid names; they still decode and count, but match nothing.
constexpr const char* kSites = R"(
entry {
  country_code: "CN"
  domain { type: Domain value: "cn-site.test" }
  domain { type: Full value: "full.test" }
  domain { type: Plain value: "KeyWord" }
  domain { type: Regex value: "^re[0-9]+\\.test$" }
  domain { type: Domain value: "ads.test" attribute { key: "ads" bool_value: true } }
  domain { type: Domain value: "Both.Test" attribute { key: "ADS" bool_value: true }
           attribute { key: "region" int_value: 7 } }
  domain { type: Full value: "bad..name" }
  domain { type: Domain value: "*.star.test" }
}
entry { country_code: "us" domain { type: Domain value: "us.test" } }
entry { country_code: "empty" }
)";

// Gives each test its own directory and helpers that write encoded lists there under the default
// file names.
class GeoData : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("geodata");
    ASSERT_FALSE(dir_.empty());
    constant::SetHomeDir(dir_);
    // Drops flags, cached lists and readers left by an earlier test, which would otherwise answer
    // for files of another directory.
    ResetForTests();
    SetLoader(kLoaderMemConservative);
    SetSiteMatcher(kMatcherSuccinct);
    SetGeodataMode(false);
    SetDownloader(nullptr);
  }
  void TearDown() override {
    // The downloader goes first: a test may have installed a lambda that refers to its local
    // variables, and those are gone once the test body has returned.
    SetDownloader(nullptr);
    ResetForTests();
    testing::RemoveDir(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The assertion inside returns only from this helper, so a failed encode is reported but the
  // calling test carries on.
  void writeSites(const std::string& text = kSites, const std::string& name = "GeoSite.dat") {
    ASSERT_TRUE(Encode(dir_, "GeoSiteList", text, path(name)));
  }
  void writeIPs(const std::string& text, const std::string& name = "GeoIP.dat") {
    ASSERT_TRUE(Encode(dir_, "GeoIPList", text, path(name)));
  }

  std::string dir_;
};

// What the CN list holds, host by host (the two invalid names are left out by both builds).
const std::vector<std::pair<std::string, bool>> kCnHosts = {
    {"cn-site.test", true},   {"a.b.cn-site.test", true}, {"CN-SITE.TEST", true},
    {"xcn-site.test", false}, {"full.test", true},         {"a.full.test", false},
    {"my-keyword.io", true},  {"MYKEYWORD.io", true},      {"re42.test", true},
    {"re.test", false},       {"x.re42.test", false},      {"ads.test", true},
    {"sub.both.test", true},  {"us.test", false},          {"bad..name", false},
    {"a.star.test", false},   {".cn-site.test", false},    {"cn-site.test.", false},
};

// Ends up with four matchers: succinct and mph from the standard loader at 0 and 1, then the same
// pair from the memory-conservative loader at 2 and 3. All must give the same answer for each
// host.
TEST_F(GeoData, LoadersAndMatchersAgree) {
  writeSites();
  std::vector<SiteMatcherPtr> matchers;
  for (auto loader : {kLoaderStandard, kLoaderMemConservative}) {
    auto e = LoadSiteEntry(path("GeoSite.dat"), "cn", loader);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->CountryCode, "CN");
    // Eight includes the two invalid names: decoding keeps them, and leaving them out is the
    // matcher's work.
    ASSERT_EQ(e->Domains.size(), 8u);
    EXPECT_EQ(e->Domains[5].Attributes.size(), 2u);
    EXPECT_EQ(e->Domains[5].Attributes[1].IntValue, 7);
    matchers.push_back(*NewSuccinctMatcher(e->Domains));
    matchers.push_back(*NewMphMatcher(e->Domains));
  }
  for (const auto& [host, want] : kCnHosts) {
    for (size_t i = 0; i < matchers.size(); ++i) {
      EXPECT_EQ(matchers[i]->MatchDomain(host), want) << host << " matcher " << i;
    }
  }
  // Random hosts over the list's own labels: the two builds never disagree.
  std::mt19937 rng(3);
  // The empty label produces leading, trailing and doubled dots, such as ".test" or "x..ads", and
  // "US" brings in upper case.
  const char* labels[] = {"cn-site", "test", "full", "keyword", "re7", "ads", "both", "x", "", "US"};
  for (int i = 0; i < 20000; ++i) {
    std::string h;
    // Joins one to four random labels; the dot is left off after the last one, where n is 1.
    for (int n = 1 + rng() % 4; n > 0; --n) h += std::string(labels[rng() % 10]) + (n > 1 ? "." : "");
    ASSERT_EQ(matchers[0]->MatchDomain(h), matchers[1]->MatchDomain(h)) << h;
  }
  std::vector<SiteDomain> unknown(1);
  // A type neither build knows must fail the whole build rather than be dropped like an invalid
  // name.
  unknown[0].Type = 9;
  EXPECT_EQ(NewMphMatcher(unknown).error().Text(), "unsupported domain type 9");
  EXPECT_EQ(NewSuccinctMatcher(unknown).error().Text(), "unsupported domain type 9");
}

TEST_F(GeoData, SiteNamesNegationAttributesAndErrors) {
  writeSites();
  for (auto matcher : {kMatcherSuccinct, kMatcherMph}) {
    SetSiteMatcher(matcher);
    // Lives for one round, so the count of load messages below starts at zero for each matcher.
    // The second round passes only if changing the matcher causes a new load.
    log::testing::Capture cap;
    auto cn = LoadGeoSiteMatcher("cn");
    ASSERT_TRUE(cn) << cn.error().Text();
    EXPECT_EQ((*cn)->Count(), 8u);
    auto notCn = LoadGeoSiteMatcher("!CN");
    EXPECT_FALSE((*notCn)->MatchDomain("cn-site.test"));
    EXPECT_TRUE((*notCn)->MatchDomain("elsewhere.test"));
    auto ads = LoadGeoSiteMatcher("CN@Ads");
    // "ads.test" and "Both.Test" carry the attribute, written "ads" and "ADS" in the list and
    // "Ads" in the request, so keys compare without case.
    EXPECT_EQ((*ads)->Count(), 2u);
    EXPECT_TRUE(LoadGeoSiteMatcher("cn@ads"));
    EXPECT_EQ(cap.Count("Load GeoSite rule: cn@ads"), 1u);  // one list for both spellings
    EXPECT_TRUE((*ads)->MatchDomain("ads.test"));
    EXPECT_TRUE((*ads)->MatchDomain("both.test"));
    EXPECT_FALSE((*ads)->MatchDomain("cn-site.test"));
    // Both attributes are required, which leaves "Both.Test" alone; its "region" holds an integer,
    // so having the key is enough.
    EXPECT_EQ((*LoadGeoSiteMatcher("cn@ads@region"))->Count(), 1u);
    // An attribute that selects nothing gives an empty matcher and a log line, not an error.
    EXPECT_EQ((*LoadGeoSiteMatcher("cn@nothing"))->Count(), 0u);
    EXPECT_TRUE(cap.Has("attribute match no rule: geosite: cn@nothing"));
    // A blank attribute is ignored with a message, so the full "us" list of one domain comes back.
    EXPECT_EQ((*LoadGeoSiteMatcher("us@ "))->Count(), 1u);
    EXPECT_TRUE(cap.Has("empty attribute list: us@ "));
  }
  struct Bad {
    std::string name, error;
  };
  // "!" fails like the empty name because nothing is left after the negation sign, while "@ads"
  // has an attribute but no list to apply it to.
  for (const auto& b : std::vector<Bad>{
           {"", "country code could not be empty"},
           {"!", "country code could not be empty"},
           {"@ads", "empty listname in rule: @ads"},
           {"xx", "list xx not found"},
       }) {
    auto m = LoadGeoSiteMatcher(b.name);
    ASSERT_FALSE(m) << b.name;
    EXPECT_EQ(m.error().Text(), b.error);
  }
  // SetLoader takes any name; an unknown one shows up only when a list is loaded.
  SetLoader("foo");
  EXPECT_EQ(LoadGeoSiteMatcher("us").error().Text(), "unable to locate GeoData loader foo");
  // A damaged file: each loader says where and why, and a later request tries again.
  std::string good = testing::Slurp(path("GeoSite.dat"));
  // Half the file ends inside the large CN entry, whose stated length then exceeds the bytes left,
  // so decoding fails before "us" is reached.
  testing::Spit(path("GeoSite.dat"), good.substr(0, good.size() / 2));
  for (auto loader : {kLoaderStandard, kLoaderMemConservative}) {
    SetLoader(loader);
    auto m = LoadGeoSiteMatcher("us");
    ASSERT_FALSE(m);
    // Searching backwards from position 0 tests for a prefix; the base error after it is left
    // open.
    EXPECT_EQ(m.error().Text().rfind("failed to decode geodata file: " + path("GeoSite.dat") +
                                         ", base error: ",
                                     0),
              0u)
        << m.error().Text();
  }
  testing::Spit(path("GeoSite.dat"), good);
  // Succeeds without clearing the cache, which shows that the failures above were not remembered.
  EXPECT_TRUE(LoadGeoSiteMatcher("us"));
  ::unlink(path("GeoSite.dat").c_str());
  // Needed so that the next request goes to the deleted file instead of the list loaded just
  // before.
  ClearGeoSiteCache();
  auto missing = LoadGeoSiteMatcher("us");
  EXPECT_EQ(missing.error().Text(), "failed to open file: " + path("GeoSite.dat") +
                                        ", base error: no such file or directory");
}

TEST_F(GeoData, ConcurrentLoadsOfOneListRunOnce) {
  writeSites();
  log::testing::Capture cap;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // Adds 1 for each thread that got a matcher; the atomic makes the concurrent additions count
    // correctly.
    threads.emplace_back([&] { ok += LoadGeoSiteMatcher("us").has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Eight requests but one load message: the threads share a single load.
  EXPECT_EQ(cap.Count("Load GeoSite rule: us"), 1u);
}

TEST_F(GeoData, IPListsNegationAndErrors) {
  writeIPs("entry { country_code: \"CN\" " + CidrText({1, 0, 1, 0}, 24) + " " +
           CidrText({0x20, 0x01, 0x02, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 35) +
           " }\nentry { country_code: \"bad\" " + CidrText({1, 2, 3, 4}, 33) +
           " }\nentry { country_code: \"odd\" " + CidrText({1, 2, 3, 4, 5}, 8) + " }\n");
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_EQ((*cn)->Count(), 2u);
  auto notCn = LoadGeoIPMatcher("!cn");
  for (auto [ip, in] : std::vector<std::pair<const char*, bool>>{{"1.0.1.77", true},
                                                                {"::ffff:1.0.1.1", true},
                                                                {"1.0.2.1", false},
                                                                {"2001:250:1::1", true},
                                                                {"2001:251::1", false}}) {
    EXPECT_EQ((*cn)->MatchIP(*IpAddr::Parse(ip)), in) << ip;
    EXPECT_EQ((*notCn)->MatchIP(*IpAddr::Parse(ip)), !in) << ip;
  }
  EXPECT_EQ(LoadGeoIPMatcher("").error().Text(), "country code could not be empty");
  EXPECT_EQ(LoadGeoIPMatcher("xx").error().Text(), "country xx not found");
  EXPECT_EQ(LoadGeoIPMatcher("bad").error().Text(),
            "error when loading GeoIP: invalid prefix length 33 for 1.2.3.4");
  // An address of impossible length is shown as "?" and its bytes in hex.
  EXPECT_EQ(LoadGeoIPMatcher("odd").error().Text(),
            "error when loading GeoIP: invalid IP: ?0102030405");
  // Verification asks only that the list decodes and has a "cn" entry, so the unusable entries do
  // not matter to it.
  EXPECT_OK(VerifyFile(Database::kGeoIP, path("GeoIP.dat")));
}

TEST_F(GeoData, FilesAreFoundIgnoringCase) {
  writeSites(kSites, "geosite.DAT");
  // The one-letter contents are no databases; the path functions go by name alone.
  testing::Spit(path("Country.MMDB"), "x");
  testing::Spit(path("geoip.db"), "y");
  EXPECT_EQ(GeoSitePath(), path("geosite.DAT"));
  EXPECT_EQ(GeoSiteFile(), path("geosite.DAT"));
  EXPECT_TRUE(LoadGeoSiteMatcher("us"));
  // Byte order: "Country.MMDB" sorts before "geoip.db".
  EXPECT_EQ(MMDBPath(), path("Country.MMDB"));
  // With no such file present, the default name in the home directory is returned, so there is a
  // place to download to.
  EXPECT_EQ(ASNPath(), path("ASN.mmdb"));
  EXPECT_EQ(GeoIPPath(), path("GeoIP.dat"));
  constant::SetHomeDir(dir_ + "/missing");
  EXPECT_EQ(GeoSitePath(), "");
}

// The initialisation's downloads go through the installed downloader; a failed one leaves
// what was on disk.
TEST_F(GeoData, InitDownloadsMissingOrDamagedFiles) {
  std::vector<std::pair<Database, std::string>> calls;
  bool fail = false;
  // Records the call before it may fail, so failed attempts are counted too. On success it writes
  // a list with a CN entry, which verification requires.
  SetDownloader([&](Database db, const std::string& url, const std::string& p) -> Status {
    calls.emplace_back(db, url);
    if (fail) return Fail("boom");
    EXPECT_TRUE(Encode(dir_, "GeoSiteList", kSites, p));
    return Ok();
  });
  SetGeoXUrl({"ip-url", "mmdb-url", "asn-url", "site-url"});
  log::testing::Capture cap;
  ASSERT_OK(InitGeoSite());
  EXPECT_TRUE(cap.Has("Can't find GeoSite.dat, start download"));
  EXPECT_TRUE(cap.Has("Download GeoSite.dat finish"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, "site-url");
  EXPECT_TRUE(Initialised(Database::kGeoSite));
  ASSERT_OK(InitGeoSite());  // verified: no second download
  EXPECT_EQ(calls.size(), 1u);

  // A damaged file found at start is fetched again; when that fails the file stays.
  ResetForTests();
  constant::SetHomeDir(dir_);
  testing::Spit(path("GeoSite.dat"), "garbage");
  fail = true;
  auto st = InitGeoSite();
  EXPECT_EQ(st.error().Text(), "can't download GeoSite.dat: boom");
  EXPECT_TRUE(cap.Has("GeoSite.dat invalid, remove and download: "));
  EXPECT_EQ(testing::Slurp(path("GeoSite.dat")), "garbage");

  ::unlink(path("ASN.mmdb").c_str());
  auto asn = InitASN();
  EXPECT_EQ(asn.error().Text(), "can't download ASN.mmdb: boom");
  // Geodata mode is off in the fixture, so this asks for the country database and the error names
  // MMDB.
  auto mmdb = InitGeoIP();
  EXPECT_EQ(mmdb.error().Text(), "can't download MMDB: boom");
  SetDownloader(nullptr);
  EXPECT_EQ(InitGeoIP().error().Text(),
            "can't download MMDB: downloads are not available in this process");
}

TEST_F(GeoData, FallbackFilterAndFactories) {
  writeIPs("entry { country_code: \"cn\" " + CidrText({1, 0, 1, 0}, 24) + " }\n");
  // Makes the country test use the IP list written above rather than the country database.
  SetGeodataMode(true);
  // With downloads failing, the answers can come only from the file already on disk.
  SetDownloader([](Database, const std::string&, const std::string&) -> Status {
    return Fail("offline");
  });
  for (auto [ip, code, want] : std::vector<std::tuple<const char*, const char*, bool>>{
           {"1.0.1.1", "cn", false},   // in the country
           {"8.8.8.8", "cn", true},    // outside it
           {"10.1.1.1", "cn", false},  // LAN
           {"fe80::1", "cn", false},
           {"8.8.8.8", "lan", true},
           {"192.168.0.1", "lan", false}}) {
    EXPECT_EQ(DnsFallbackFilter(*IpAddr::Parse(ip), code), want) << ip << " " << code;
  }
  // A default-constructed address counts as absent, and the filter rejects it before any country
  // is considered.
  EXPECT_FALSE(DnsFallbackFilter(IpAddr(), "cn"));
  InstallMatcherFactories();
  auto m = constant::NewGeoIPMatcher("CN");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((*m)->MatchIP(*IpAddr::Parse("1.0.1.9")));
  // "lan" has no entry in the list file; it is answered from the address ranges, here loopback.
  EXPECT_TRUE((*constant::NewGeoIPMatcher("lan"))->MatchIP(*IpAddr::Parse("127.0.0.1")));
  // Written after the factories were installed: they read the list when a matcher is requested.
  writeSites();
  auto s = constant::NewGeoSiteMatcher("us");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->MatchDomain("www.us.test"));
}

}  // namespace
}  // namespace korvel::geodata
