/*
 * Tests country and ASN readers over small database files built per test, first through readers
 * opened directly, then through the process-wide instances. Each test gets its own temporary home
 * directory, and the shared state is reset around it. The later tests put files under the names
 * the instances look for and check the answers together with the captured log lines. The last one
 * swaps the live file under running lookups.
 */
#include "component/mmdb/mmdb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "component/geodata/geo_files_testing.hpp"
#include "component/geodata/geodata.hpp"
#include "constant/path.hpp"
#include "log/capture_testing.hpp"

namespace korvel::geodata {
namespace {

class MMDB : public ::testing::Test {
 protected:
  // The home directory must be set before any instance is asked for, because the instances find
  // their files there.
  void SetUp() override {
    dir_ = testing::TempDir("mmdb");
    constant::SetHomeDir(dir_);
    ResetForTests();
  }
  void TearDown() override {
    ResetForTests();
    testing::RemoveDir(dir_);
  }
  // Returns the path even when writing fails; the failed expectation is recorded and the later
  // open then reports it. An ASSERT would not compile here, as it needs a function returning void.
  std::string write(const std::string& layout, const std::string& ranges,
                    const std::string& name) {
    std::string out = dir_ + "/" + name;
    EXPECT_TRUE(testing::WriteMMDB(dir_, layout, ranges, out)) << layout;
    return out;
  }
  std::string dir_;
};

std::vector<std::string> codes(const mmdb::Reader& r, const char* ip) {
  std::vector<std::string> out;
  r.LookupCode(*IpAddr::Parse(ip), out);
  return out;
}

TEST_F(MMDB, CountryAndASNLayouts) {
  // Each line is first address, last address, then the codes joined by '|'. The same input reads
  // differently by layout: "country" lower-cases the whole text, "sing" returns it as one string,
  // and "zelt" gives two separate codes.
  const std::string ranges = "1.2.3.0,1.2.3.255,US|CA\n2a00::,2a00::ffff,DE\n";
  struct L {
    const char* layout;
    std::vector<std::string> v4, v6;
  };
  for (const auto& l : std::vector<L>{{"country", {"us|ca"}, {"de"}},
                                      {"sing", {"US|CA"}, {"DE"}},
                                      {"zelt", {"US", "CA"}, {"DE"}}}) {
    SCOPED_TRACE(l.layout);
    auto r = mmdb::Reader::Open(write(l.layout, ranges, std::string(l.layout) + ".mmdb"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(codes(**r, "1.2.3.4"), l.v4);
    EXPECT_EQ(codes(**r, "::ffff:1.2.3.4"), l.v4);  // IPv4-mapped looks up as IPv4
    EXPECT_EQ(codes(**r, "2a00::1"), l.v6);
    EXPECT_TRUE(codes(**r, "9.9.9.9").empty());
    EXPECT_TRUE((*r)->Probe());
    EXPECT_EQ((*r)->LookupASN(*IpAddr::Parse("1.2.3.4")).Number, "");  // not an ASN type
  }
  for (const char* layout : {"asn", "dbip", "ipinfo"}) {
    SCOPED_TRACE(layout);
    auto r = mmdb::Reader::Open(write(layout, "1.2.3.0,1.2.3.255,13335|Cloud Flare\n",
                                      std::string(layout) + ".mmdb"));
    ASSERT_TRUE(r) << r.error().Text();
    auto asn = (*r)->LookupASN(*IpAddr::Parse("1.2.3.9"));
    EXPECT_EQ(asn.Number, "13335");
    EXPECT_EQ(asn.Organization, "Cloud Flare");
    EXPECT_EQ((*r)->LookupASN(*IpAddr::Parse("1.2.4.9")).Number, "");
  }
  auto bad = mmdb::Reader::Open(dir_ + "/none.mmdb");
  EXPECT_NE(bad.error().Text().find("none.mmdb"), std::string::npos);
}

// A reader that cannot be opened answers nothing and is tried again later; nothing ends the
// process.
TEST_F(MMDB, MissingOrDamagedFilesAnswerNothing) {
  log::testing::Capture cap;
  EXPECT_EQ(IPInstance(), nullptr);
  EXPECT_TRUE(cap.Has("Can't load MMDB: open " + dir_ + "/geoip.zeltdb"));
  std::vector<std::string> out;
  LookupCode(*IpAddr::Parse("1.2.3.4"), out);
  EXPECT_TRUE(out.empty());
  // 4096 bytes of 'x' hold no database metadata, so the open fails although the file exists. The
  // message now names Country.mmdb rather than the file named when nothing was there.
  testing::Spit(dir_ + "/Country.mmdb", std::string(4096, 'x'));
  EXPECT_EQ(IPInstance(), nullptr);
  EXPECT_TRUE(cap.Has("Can't load MMDB: open " + dir_ + "/Country.mmdb"));
  EXPECT_EQ(ASNInstance(), nullptr);
  EXPECT_TRUE(cap.Has("Can't load ASN: "));
  EXPECT_EQ(LookupASN(*IpAddr::Parse("1.2.3.4")).Number, "");

  // Overwrites the damaged file under the same name: the earlier failure must not be remembered,
  // so the next request opens it and answers.
  write("sing", "1.2.3.0,1.2.3.255,US\n", "Country.mmdb");
  auto r = IPInstance();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(cap.Has("Load MMDB file: " + dir_ + "/Country.mmdb"));
  out.clear();
  LookupCode(*IpAddr::Parse("1.2.3.4"), out);
  EXPECT_EQ(out, std::vector<std::string>{"US"});

  // An ASN file of a type without a known layout is read as nothing, said once.
  write("country", "1.2.3.0,1.2.3.255,US\n", "ASN.mmdb");
  ASSERT_NE(ASNInstance(), nullptr);
  EXPECT_EQ(LookupASN(*IpAddr::Parse("1.2.3.4")).Number, "");
  EXPECT_EQ(cap.Count("Unsupported ASN type: GeoLite2-Country"), 1u);
}

// Lookups go on while the file is replaced and reopened: every answer comes from a whole
// reader, the old one closing after its last lookup.
TEST_F(MMDB, ReplacingTheReaderUnderLookups) {
  std::string us = write("sing", "1.2.3.0,1.2.3.255,US\n", "us.mmdb");
  std::string ca = write("sing", "1.2.3.0,1.2.3.255,CA\n", "ca.mmdb");
  std::string live = dir_ + "/Country.mmdb";
  // A hard link gives the live name to the file while us.mmdb stays available for later rounds.
  ASSERT_EQ(::link(us.c_str(), live.c_str()), 0);
  ASSERT_NE(IPInstance(), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lookups{0}, odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      IpAddr ip = *IpAddr::Parse("1.2.3.4");
      std::vector<std::string> out;
      while (!stop.load()) {
        out.clear();
        LookupCode(ip, out);
        // Exactly one code, from either file, is a good answer; an empty or mixed result counts as
        // odd.
        if (out.size() != 1 || (out[0] != "US" && out[0] != "CA")) odd.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string tmp = live + ".tmp";
    // Even rounds link CA and odd rounds US, so starting from US each rename brings in a different
    // file. That matters: rename does nothing when both names are already links to one file, which
    // would leave the .tmp name behind and make the next link fail.
    ASSERT_EQ(::link(i % 2 ? us.c_str() : ca.c_str(), tmp.c_str()), 0);
    // Renaming swaps the name in one step and leaves the old file's bytes untouched for a reader
    // that still maps them.
    ASSERT_EQ(::rename(tmp.c_str(), live.c_str()), 0);
    ReloadIP();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0u);
  // Without this the test could pass with no lookup made at all.
  EXPECT_GT(lookups.load(), 0u);
}

}  // namespace
}  // namespace korvel::geodata
