// MaxMind DB lookups against mmdblookup: tor-geoipdb's IPv4 and IPv6 ranges (every twentieth)
// written by libmaxmind-db-writer-perl in each country and ASN layout; for a random corpus
// inside and beside the ranges, LookupCode and LookupASN give what mmdblookup prints, and an
// IPv4-mapped address answers as its IPv4 address.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "../listener/peers.hpp"
#include "component/geodata/geo_files_testing.hpp"
#include "component/mmdb/mmdb.hpp"

namespace korvel::mmdb {
namespace {

namespace gt = geodata::testing;

// Builds one shared sample of ranges and a corpus of addresses, writes the ranges to a database
// file per layout, and asks both Reader and the mmdblookup tool about each address. Both answers
// are reduced to one string with "|" between values, and an address that is not found becomes the
// empty string. Expected answers are matched to addresses by position, so the corpus must not
// change after suite setup.
struct Range {
  IpAddr first, last;
  std::string code;
};

class GeoCrossCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(gt::TempDir("geo-crosscheck"));
    ranges_ = new std::vector<Range>();
    for (auto [file, v6] : {std::pair{"/usr/share/tor/geoip", false}, {"/usr/share/tor/geoip6", true}}) {
      std::ifstream in(file);
      std::string line;
      for (size_t n = 0; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || ++n % 20) continue;
        size_t c1 = line.find(','), c2 = line.rfind(',');
        std::string a = line.substr(0, c1), b = line.substr(c1 + 1, c2 - c1 - 1);
        Range r;
        r.code = line.substr(c2 + 1);
        r.first = v6 ? *IpAddr::Parse(a) : IpAddr::FromV4Uint(static_cast<uint32_t>(std::stoul(a)));
        r.last = v6 ? *IpAddr::Parse(b) : IpAddr::FromV4Uint(static_cast<uint32_t>(std::stoul(b)));
        ranges_->push_back(r);
      }
    }
    std::mt19937_64 rng(17);
    corpus_ = new std::vector<IpAddr>();
    // Of these 100 addresses 25 are range starts, 50 are range ends and 25 lie just past an end.
    // Each corpus address costs one mmdblookup process per database file, so enlarging the corpus
    // slows every layout.
    for (int i = 0; i < 100; ++i) {
      const Range& r = (*ranges_)[rng() % ranges_->size()];
      corpus_->push_back(i % 4 == 0 ? r.first : i % 4 == 1 ? r.last.Next() : r.last);
    }
    for (int i = 0; i < 25; ++i) corpus_->push_back(IpAddr::FromV4Uint(static_cast<uint32_t>(rng())));
  }
  static void TearDownTestSuite() {
    gt::RemoveDir(*dir_);
    delete dir_;
    delete ranges_;
    delete corpus_;
  }
  // Writes the ranges in a layout; value(i, range) gives each range's record text.
  static std::string write(const std::string& layout,
                           const std::function<std::string(size_t, const Range&)>& value) {
    std::string lines;
    for (size_t i = 0; i < ranges_->size(); ++i) {
      const Range& r = (*ranges_)[i];
      lines += r.first.String() + "," + r.last.String() + "," + value(i, r) + "\n";
    }
    // Named after the layout, so the files of different layouts do not overwrite each other.
    std::string out = *dir_ + "/" + layout + ".mmdb";
    // ASSERT macros need a void function, so a failed write is only recorded here and the path is
    // still returned.
    EXPECT_TRUE(gt::WriteMMDB(*dir_, layout, lines, out)) << layout;
    return out;
  }
  // What mmdblookup prints for each address of the corpus under the data path: the strings
  // and numbers of the answer, in order, joined by "|" ("" when not found).
  static std::vector<std::string> mmdblookup(const std::string& file, const std::string& path) {
    std::string script;
    for (const auto& a : *corpus_) {
      // The "==" line is printed even when the lookup finds nothing, so each address gets its own
      // slot in the result.
      script += "echo '=='; mmdblookup --file " + file + " --ip " + a.String() + " " + path +
                " 2>/dev/null\n";
    }
    gt::Spit(*dir_ + "/lookup.sh", script);
    std::string out = korvel::testing::RunCmd("sh " + *dir_ + "/lookup.sh");
    std::vector<std::string> answers;
    // Matches values by their type tag, such as "US" <utf8_string> or 64512 <uint32>; map keys
    // carry no tag and are passed over.
    std::regex item("\"([^\"]*)\" <utf8_string>|([0-9]+) <uint32>");
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
      if (line == "==") {
        answers.emplace_back();
        continue;
      }
      std::smatch m;
      // The emptiness check keeps back() from being called before the first "==" line.
      if (std::regex_search(line, m, item) && !answers.empty()) {
        if (!answers.back().empty()) answers.back() += "|";
        answers.back() += m[1].matched ? m[1].str() : m[2].str();
      }
    }
    // Callers index the result by corpus position, which holds only if the counts are equal.
    EXPECT_EQ(answers.size(), corpus_->size());
    return answers;
  }

  static std::string* dir_;
  static std::vector<Range>* ranges_;
  static std::vector<IpAddr>* corpus_;
};
std::string* GeoCrossCheck::dir_;
std::vector<Range>* GeoCrossCheck::ranges_;
std::vector<IpAddr>* GeoCrossCheck::corpus_;

// Adds the separator only once the text is non-empty, the same rule mmdblookup() applies, so both
// sides are built alike.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
  return s;
}

TEST_F(GeoCrossCheck, CountryLayoutsAgreeWithMmdblookup) {
  struct L {
    const char* layout;
    const char* path;  // mmdblookup's data path
    // True where the expected text must be lower-cased before it is compared with LookupCode's
    // answer.
    bool lowered;
  };
  for (const auto& l : std::vector<L>{{"country", "country iso_code", true},
                                      {"sing", "", false},
                                      {"zelt", "", false}}) {
    SCOPED_TRACE(l.layout);
    // Gives zelt records a second value: US is written as "US|x-US".
    std::string zeltLike = std::string(l.layout) == "zelt" ? "|x-" : "";
    std::string file = write(l.layout, [&](size_t, const Range& r) {
      return zeltLike.empty() ? r.code : r.code + zeltLike + r.code;
    });
    auto reader = Reader::Open(file);
    ASSERT_TRUE(reader) << reader.error().Text();
    auto want = mmdblookup(file, l.path);
    size_t found = 0;
    for (size_t i = 0; i < corpus_->size(); ++i) {
      std::vector<std::string> codes;
      (*reader)->LookupCode((*corpus_)[i], codes);
      std::string w = want[i];
      if (l.lowered) {
        // The cast matters because std::tolower is undefined for negative char values other than
        // EOF.
        for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      ASSERT_EQ(join(codes), w) << (*corpus_)[i].String();
      found += !codes.empty();
      if ((*corpus_)[i].Is4()) {
        std::vector<std::string> mapped;
        (*reader)->LookupCode(*IpAddr::Parse("::ffff:" + (*corpus_)[i].String()), mapped);
        ASSERT_EQ(mapped, codes);
      }
    }
    // The 75 range starts and ends in the corpus lie inside written ranges, so more than 62 hits
    // out of 125 is expected.
    EXPECT_GT(found, corpus_->size() / 2);
  }
}

TEST_F(GeoCrossCheck, ASNLayoutsAgreeWithMmdblookup) {
  for (const char* layout : {"asn", "dbip", "ipinfo"}) {
    SCOPED_TRACE(layout);
    // Numbers repeat after 1000 ranges: index 1003 with code US gives "64515|Org US".
    std::string file = write(layout, [](size_t i, const Range& r) {
      return std::to_string(64512 + i % 1000) + "|Org " + r.code;
    });
    auto reader = Reader::Open(file);
    ASSERT_TRUE(reader) << reader.error().Text();
    bool ipinfo = std::string(layout) == "ipinfo";
    // The whole record: its two fields in key order, number (or "AS" and number) first.
    auto records = mmdblookup(file, "");
    for (size_t i = 0; i < corpus_->size(); ++i) {
      ASN a = (*reader)->LookupASN((*corpus_)[i]);
      // For ipinfo the file's text has "AS" before the number while a.Number does not, so it is
      // added back: 64515 becomes "AS64515|Org US". An empty Number stands for not found and must
      // meet an empty record.
      std::string got = a.Number.empty() ? "" : (ipinfo ? "AS" : "") + a.Number + "|" + a.Organization;
      ASSERT_EQ(got, records[i]) << (*corpus_)[i].String();
    }
  }
}

}  // namespace
}  // namespace korvel::mmdb
