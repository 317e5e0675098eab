// IpCidrSet against grepcidr: the IPv4 and IPv6 ranges of one country from tor-geoipdb go into
// a set and into a grepcidr pattern file (IPv4 as the file's own ranges, IPv6 as the set's
// covering prefixes); a random corpus of addresses, dense around range edges, must get the
// same answers from both.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "component/cidr/ip_cidr_set.hpp"

namespace korvel::cidr {
namespace {

// Reads one country's inclusive address ranges into first/last pairs, feeds them to the set and,
// through temporary files, to an external grepcidr process, then compares the two address by
// address. Order matters: the set is merged before it is walked or queried, both input files are
// closed before the command starts, and its output is read before the directory goes. The set's
// serialized form is then read back and queried as well.
struct RawRange {
  IpAddr first, last;
};

// Splits at the first and last comma, so "16777216,16777471,US" gives first, last and country. A
// line with fewer than two commas is skipped, and a file that cannot be opened gives an empty
// vector.
std::vector<RawRange> loadTor(const char* path, bool v6, const std::string& country) {
  std::ifstream in(path);
  std::vector<RawRange> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t c1 = line.find(','), c2 = line.rfind(',');
    if (c1 == std::string::npos || c2 == c1) continue;
    if (line.substr(c2 + 1) != country) continue;
    std::string a = line.substr(0, c1), b = line.substr(c1 + 1, c2 - c1 - 1);
    RawRange r;
    if (v6) {
      r.first = *IpAddr::Parse(a);
      r.last = *IpAddr::Parse(b);
    } else {
      // The IPv4 file holds addresses as decimal integers: 16777216 is 1.0.0.0.
      r.first = IpAddr::FromV4Uint(static_cast<uint32_t>(std::stoul(a)));
      r.last = IpAddr::FromV4Uint(static_cast<uint32_t>(std::stoul(b)));
    }
    out.push_back(r);
  }
  return out;
}

TEST(CidrCrossCheck, TorGeoipAgreesWithGrepcidr) {
  auto v4 = loadTor("/usr/share/tor/geoip", false, "US");
  auto v6 = loadTor("/usr/share/tor/geoip6", true, "US");
  // A missing data file shows up here as size 0; v6 must also be non-empty for the modulo further
  // down.
  ASSERT_GT(v4.size(), 1000u);
  ASSERT_GT(v6.size(), 1000u);
  IpCidrSet set;
  for (const auto& r : v4) ASSERT_TRUE(set.AddRange(r.first, r.last));
  for (const auto& r : v6) ASSERT_TRUE(set.AddRange(r.first, r.last));
  set.Merge();

  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/korvel-cidr-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  {
    std::ofstream pat(dir / "patterns");
    for (const auto& r : v4) pat << r.first.String() << "-" << r.last.String() << "\n";
    set.Foreach([&](const Prefix& p) {
      if (p.Addr.Is6()) pat << p.String() << "\n";
      return true;
    });
  }

  std::mt19937_64 rng(99);
  std::vector<IpAddr> corpus;
  auto edges = [&](const std::vector<RawRange>& rr) {
    for (size_t i = 0; i < rr.size(); i += 3) {
      for (IpAddr a : {rr[i].first.Prev(), rr[i].first, rr[i].last, rr[i].last.Next()}) {
        if (a.IsValid()) corpus.push_back(a);
      }
    }
  };
  edges(v4);
  edges(v6);
  for (int i = 0; i < 20000; ++i)
    corpus.push_back(IpAddr::FromV4Uint(static_cast<uint32_t>(rng())));
  for (int i = 0; i < 20000; ++i) {
    // Random addresses inside 2000::/4 where the allocations are, and inside listed ranges.
    std::array<uint8_t, 16> b{};
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    if (i % 2) {
      // Keeps the upper 64 bits of a listed range's start and randomizes the rest.
      b = v6[rng() % v6.size()].first.As16();
      for (int k = 8; k < 16; ++k) b[k] = static_cast<uint8_t>(rng());
    } else {
      // Forces the top four bits to 0010: 0xa7 becomes 0x27.
      b[0] = static_cast<uint8_t>(0x20 | (b[0] & 0x0f));
    }
    corpus.push_back(IpAddr::V6(b));
  }
  {
    std::ofstream out(dir / "corpus");
    for (const auto& a : corpus) out << a.String() << "\n";
  }
  std::string cmd = "grepcidr -f '" + (dir / "patterns").string() + "' '" +
                    (dir / "corpus").string() + "' > '" + (dir / "matched").string() + "'";
  int rc = std::system(cmd.c_str());
  // As with grep, status 1 only means that nothing matched; a command the shell cannot find gives
  // 127 and fails here.
  ASSERT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 1)) << cmd;
  std::set<std::string> matched;
  {
    std::ifstream in(dir / "matched");
    std::string line;
    while (std::getline(in, line)) matched.insert(line);
  }
  std::filesystem::remove_all(dir);

  size_t inSet = 0;
  for (const auto& a : corpus) {
    bool mine = set.IsContain(a);
    inSet += mine;
    ASSERT_EQ(mine, matched.count(a.String()) > 0) << a.String();
  }
  // Guards against a lopsided corpus, on which a constant answer would nearly pass.
  EXPECT_GT(inSet, corpus.size() / 10);
  EXPECT_LT(inSet, corpus.size() * 9 / 10);

  // The binary form answers the same.
  std::string bin = set.ToBin();
  auto back = ReadIpCidrSet(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()));
  ASSERT_TRUE(back);
  for (size_t i = 0; i < corpus.size(); i += 7)
    ASSERT_EQ(back->IsContain(corpus[i]), set.IsContain(corpus[i]));
}

}  // namespace
}  // namespace korvel::cidr
