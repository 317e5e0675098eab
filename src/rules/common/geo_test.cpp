/*
 * Rule lines go through the real parser and are then matched against hand-made connection
 * metadata, using small databases generated in a temporary home directory. The fixture makes
 * downloads fail with a fixed text and clears the process-wide geodata state around each test. A
 * test must write its database files and choose the geodata mode before it parses a line, because
 * parsing is where a rule finds its data and where errors and record counts are reported. Matching
 * then writes what was looked up into the metadata, which the tests read back.
 */
#include <gtest/gtest.h>

#include "component/geodata/geo_files_testing.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/settings.hpp"
#include "constant/path.hpp"
#include "log/capture_testing.hpp"
#include "rules/parser.hpp"

namespace korvel::rules {
namespace {

namespace gt = geodata::testing;

// The result is returned unopened, so a test can check either the rule or the exact error text.
// The parse context is empty: these lines use no sub-rule table.
Result<RulePtr> parse(std::string_view line) {
  auto p = ParseRulePayload(line, true);
  return ParseRule(p.Type, p.Payload, p.Target, p.Params, ParseContext{});
}

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = gt::TempDir("geo-rules");
    constant::SetHomeDir(dir_);
    geodata::ResetForTests();
    geodata::SetGeodataMode(false);
    // With every download failing as "offline", the tests need no network, and the tail of an
    // initialisation error is a known text.
    geodata::SetDownloader([](geodata::Database, const std::string&, const std::string&) -> Status {
      return Fail("offline");
    });
  }
  void TearDown() override {
    // Downloader, mode and loaded data outlive the fixture object, so they are put back here; the
    // second test, for one, leaves the mode switched on. The directory goes last, after the reset.
    geodata::SetDownloader(nullptr);
    geodata::SetGeodataMode(false);
    geodata::ResetForTests();
    gt::RemoveDir(dir_);
  }
  // The parse result is dereferenced unchecked, so callers must pass a valid literal address. Only
  // the destination is set; tests of source rules add SrcIP themselves.
  constant::Metadata to(const char* ip) {
    constant::Metadata m;
    m.DstIP = *IpAddr::Parse(ip);
    return m;
  }
  std::string dir_;
};

// A database of the layout that keeps codes as stored ("US"): GEOIP codes compare ignoring
// case, and two GEOIP rules of one connection look the address up once.
TEST_F(GeoRules, GeoIPFromTheCountryDatabase) {
  ASSERT_TRUE(gt::WriteMMDB(dir_, "sing", "1.2.3.0,1.2.3.255,US\n5.6.7.0,5.6.7.255,CA\n",
                            dir_ + "/Country.mmdb"));
  auto us = parse("GEOIP,us,P");
  ASSERT_TRUE(us) << us.error().Text();
  auto ca = parse("GEOIP,CA,Q");
  auto src = parse("GEOIP,us,S,src");
  auto lan = parse("GEOIP,lan,L,no-resolve");
  EXPECT_EQ((*src)->Type(), RuleType::SrcGeoIP);
  auto m = to("1.2.3.4");
  EXPECT_TRUE((*us)->Match(m, {}));
  ASSERT_TRUE(m.DstGeoIP);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"US"});  // kept as stored
  // The second rule answers from the record: a changed list there is what it sees.
  m.DstGeoIP = std::vector<std::string>{"ca"};
  EXPECT_TRUE((*ca)->Match(m, {}));
  EXPECT_FALSE((*us)->Match(m, {}));
  // A list that is present but empty records a finished lookup without a result, which differs
  // from an unset list, where no lookup took place.
  auto other = to("9.9.9.9");
  EXPECT_FALSE((*us)->Match(other, {}));
  ASSERT_TRUE(other.DstGeoIP);
  EXPECT_TRUE(other.DstGeoIP->empty());  // looked up: nothing there
  auto s = to("9.9.9.9");
  s.SrcIP = *IpAddr::Parse("1.2.3.9");
  EXPECT_TRUE((*src)->Match(s, {}));
  EXPECT_FALSE(s.DstGeoIP);
  // "lan" covers private, loopback, unspecified, link-local, unique local and multicast addresses,
  // and an IPv4-mapped form counts as its IPv4 address.
  for (auto [ip, want] : std::vector<std::pair<const char*, bool>>{
           {"10.1.1.1", true}, {"127.0.0.1", true}, {"0.0.0.0", true}, {"fe80::1", true},
           {"fd00::1", true}, {"224.0.0.1", true}, {"::ffff:192.168.1.1", true}, {"8.8.8.8", false}}) {
    auto l = to(ip);
    EXPECT_EQ((*lan)->Match(l, {}).Matched, want) << ip;
  }
  EXPECT_EQ(GetRecodeSize(**us), 0u);
}

TEST_F(GeoRules, GeoIPFromTheIPListAndGeoSite) {
  ASSERT_TRUE(gt::Encode(dir_, "GeoIPList",
                         "entry { country_code: \"cn\" " + gt::CidrText({1, 0, 1, 0}, 24) + " " +
                             gt::CidrText({1, 0, 2, 0}, 24) + " }",
                         dir_ + "/GeoIP.dat"));
  ASSERT_TRUE(gt::Encode(dir_, "GeoSiteList",
                         "entry { country_code: \"cn\" domain { type: Domain value: \"cn.test\" } "
                         "domain { type: Full value: \"ads.cn.test\" attribute { key: \"ads\" } } }",
                         dir_ + "/GeoSite.dat"));
  // The mode must change before the first parse, so that GEOIP takes its data from GeoIP.dat and
  // not from a country database.
  geodata::SetGeodataMode(true);
  // The capture starts before the lines are parsed because the record count is logged during
  // parsing.
  log::testing::Capture cap;
  auto cn = parse("GEOIP,CN,P");
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE(cap.Has("Finished initial GeoIP rule cn => P, records: 2"));
  auto notCn = parse("GEOIP,!cn,P,no-resolve");
  auto m = to("1.0.2.9");
  EXPECT_TRUE((*cn)->Match(m, {}));
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  EXPECT_FALSE((*notCn)->Match(m, {}));
  auto out = to("8.8.8.8");
  EXPECT_TRUE((*notCn)->Match(out, {}));
  EXPECT_EQ(GetRecodeSize(**cn), 2u);
  EXPECT_EQ(parse("GEOIP,xx,P").error().Text(), "load GeoIP data error, country xx not found");

  auto site = parse("GEOSITE,cn,P");
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_TRUE(cap.Has("Finished initial GeoSite rule cn => P, records: 2"));
  EXPECT_EQ(GetRecodeSize(**site), 2u);
  constant::Metadata h;
  h.Host = "www.cn.test";
  EXPECT_TRUE((*site)->Match(h, {}));
  h.Host = "";
  h.SniffHost = "cn.test";
  EXPECT_TRUE((*site)->Match(h, {}));  // the sniffed host is the rule host
  // "@ads" narrows the list to entries with that attribute. Only the full name ads.cn.test has it,
  // so the sniffed host cn.test no longer matches.
  EXPECT_EQ((*parse("GEOSITE,cn@ads,P"))->Match(h, {}).Matched, false);
  EXPECT_EQ(parse("GEOSITE,nope,P").error().Text(), "load GeoSite data error, list nope not found");
}

TEST_F(GeoRules, IPASNAndInitialisationFailures) {
  // The row's "13335|Cloud" gives number and organisation, which a match writes to the metadata as
  // "13335 Cloud".
  ASSERT_TRUE(gt::WriteMMDB(dir_, "asn", "1.2.3.0,1.2.3.255,13335|Cloud\n", dir_ + "/ASN.mmdb"));
  auto asn = parse("IP-ASN,13335,P");
  ASSERT_TRUE(asn) << asn.error().Text();
  auto src = parse("SRC-IP-ASN,13335,P");
  EXPECT_EQ((*src)->Type(), RuleType::SrcIPASN);
  auto m = to("1.2.3.4");
  EXPECT_TRUE((*asn)->Match(m, {}));
  EXPECT_EQ(m.DstIPASN, "13335 Cloud");
  auto s = to("8.8.8.8");
  s.SrcIP = *IpAddr::Parse("1.2.3.1");
  EXPECT_TRUE((*src)->Match(s, {}));
  EXPECT_EQ(s.SrcIPASN, "13335 Cloud");
  auto none = to("9.9.9.9");
  EXPECT_FALSE((*asn)->Match(none, {}));

  // Files that are missing and cannot be fetched fail the line with their reasons.
  log::testing::Capture cap;
  EXPECT_EQ(parse("GEOIP,us,P").error().Text(), "can't initial GeoIP: can't download MMDB: offline");
  EXPECT_TRUE(cap.Has("can't initial GeoIP: can't download MMDB: offline"));
  EXPECT_EQ(parse("GEOSITE,cn,P").error().Text(),
            "can't initial GeoSite: can't download GeoSite.dat: offline");
  ::unlink((dir_ + "/ASN.mmdb").c_str());
  // The file is deleted first and the state reset afterwards, so the next IP-ASN line has to
  // initialise again and ends at the failing downloader.
  geodata::ResetForTests();
  EXPECT_EQ(parse("IP-ASN,1,P").error().Text(), "can't initial ASN: can't download ASN.mmdb: offline");
}

}  // namespace
}  // namespace korvel::rules
