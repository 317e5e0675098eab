// Rule sets against independent tools, each through the text reader and through the qbx file
// written from it: domain sets of Debian's public suffix list (its plain ASCII rules) answer
// as libpsl does for a list of those rules; address sets of tor-geoipdb's US ranges agree
// with grepcidr on a random corpus dense around the range edges.

#include <gtest/gtest.h>
#include <libpsl.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../listener/peers.hpp"
#include "rules/provider/format.hpp"

namespace korvel::rules::provider {
namespace {

namespace fs = std::filesystem;

// Builds the same rule set twice: out[0] is read from the text, out[1] from the qbx bytes written
// out of out[0]. A caller that loops over both therefore tests the text reader and the whole
// write-and-read round trip with one expected answer.
std::vector<std::unique_ptr<RuleStrategy>> textAndQbx(RuleBehavior b, const std::string& text) {
  std::vector<std::unique_ptr<RuleStrategy>> out;
  out.push_back(NewStrategy(b, nullptr));
  EXPECT_TRUE(ParseRules(text, RuleFormat::Text, *out[0]));
  auto qbx = WriteQbxFile(*out[0]);
  EXPECT_TRUE(qbx);
  out.push_back(NewStrategy(b, nullptr));
  EXPECT_TRUE(ParseRules(*qbx, RuleFormat::Qbx, *out[1]));
  return out;
}

TEST(ProviderCrossCheck, PublicSuffixPlainRulesAnswerAsLibpsl) {
  std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
  ASSERT_TRUE(in);
  std::vector<std::string> rules;
  std::string line;
  while (std::getline(in, line)) {
    // Drops what a plain domain set cannot express: "*" wildcard rules, "!" exceptions and lines
    // with blanks, besides empty lines and "//" comments.
    if (line.empty() || line.starts_with("//") || line.find_first_of("*! \t") != std::string::npos) continue;
    bool ascii = true;
    // The unsigned type matters: as a signed char, a UTF-8 byte would be negative and pass the
    // test for ASCII.
    for (unsigned char c : line) ascii = ascii && c < 0x80;
    if (ascii) rules.push_back(line);
  }
  // Without this floor, a changed list format could leave few rules and the comparison below would
  // pass while testing almost nothing.
  ASSERT_GT(rules.size(), 5000u);
  fs::path dir = korvel::testing::TempDir("korvel-psl");
  std::string text;
  for (const auto& r : rules) text += r + "\n";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before libpsl opens it.
  std::ofstream(dir / "plain.dat") << text;
  psl_ctx_t* psl = psl_load_file((dir / "plain.dat").c_str());
  ASSERT_NE(psl, nullptr);
  auto sets = textAndQbx(RuleBehavior::Domain, text);

  std::mt19937 rng(5);
  const char* words[] = {"www", "a", "shop", "mail", "x9", "zz"};
  std::vector<std::string> hosts;
  for (const auto& r : rules) {
    hosts.push_back(r);
    hosts.push_back(std::string(words[rng() % 6]) + "." + r);
    if (size_t dot = r.find('.'); dot != std::string::npos) hosts.push_back(r.substr(dot + 1));
    // Glued on without a dot, the "q" makes another label: "qco.uk" ends in the text "co.uk" but
    // is not covered by that rule.
    hosts.push_back("q" + r);
  }
  size_t yes = 0;
  for (const auto& h : hosts) {
    // NO_STAR_RULE switches off the implicit "*" rule, under which libpsl would call an unlisted
    // single label such as "quk" a public suffix, though the set has no rule for it.
    bool want = psl_is_public_suffix2(psl, h.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
    yes += want;
    std::string upper = h;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& s : sets) {
      ASSERT_EQ(s->MatchDomain(h), want) << h;
      ASSERT_EQ(s->MatchDomain(upper), want) << upper;
    }
  }
  EXPECT_GT(yes, rules.size());  // every rule, and parents that are rules themselves
  EXPECT_LT(yes, hosts.size() / 2);
  psl_free(psl);
  fs::remove_all(dir);
}

__extension__ using U128 = unsigned __int128;

// The prefixes covering [first, last] of a width-bit space, largest first.
void rangeToCidrs(U128 first, U128 last, int width, const std::function<void(U128, int)>& emit) {
  while (first <= last) {
    int bits = 0;
    while (bits < width) {
      // Doubles the block while it starts on a multiple of its own size and ends by last. For 1 to
      // 6 in a 32-bit space this emits 1/32, 2/31, 4/31 and 6/32: at 4, a block of four would
      // reach 7.
      U128 size = U128{1} << (bits + 1);
      if ((first & (size - 1)) != 0 || first + size - 1 > last || first + size - 1 < first) break;
      ++bits;
    }
    emit(first, width - bits);
    U128 next = first + (U128{1} << bits);
    if (next == 0) break;  // wrapped past the top of the space
    first = next;
  }
}

std::string v6Text(U128 v) {
  std::array<uint8_t, 16> b{};
  // Filled from the last byte up, so the low bits of v land at the end, in network order; v6Value
  // does the reverse.
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return IpAddr::V6(b).String();
}
U128 v6Value(const IpAddr& a) {
  U128 v = 0;
  for (uint8_t x : a.As16()) v = (v << 8) | x;
  return v;
}

TEST(ProviderCrossCheck, TorRangesAgreeWithGrepcidr) {
  std::string text;
  std::vector<std::pair<IpAddr, IpAddr>> ranges;
  for (auto [file, v6] : {std::pair{"/usr/share/tor/geoip", false}, {"/usr/share/tor/geoip6", true}}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || !line.ends_with(",US")) continue;
      size_t c1 = line.find(',');
      // The middle field lies between the first and the last comma: in "16777216,16777471,US"
      // these are at 8 and 17, so b is the 8 characters from 9.
      std::string a = line.substr(0, c1), b = line.substr(c1 + 1, line.rfind(',') - c1 - 1);
      if (v6) {
        IpAddr fa = *IpAddr::Parse(a), la = *IpAddr::Parse(b);
        ranges.emplace_back(fa, la);
        rangeToCidrs(v6Value(fa), v6Value(la), 128,
                     [&](U128 p, int bits) { text += v6Text(p) + "/" + std::to_string(bits) + "\n"; });
      } else {
        uint32_t fa = static_cast<uint32_t>(std::stoul(a)), la = static_cast<uint32_t>(std::stoul(b));
        ranges.emplace_back(IpAddr::FromV4Uint(fa), IpAddr::FromV4Uint(la));
        rangeToCidrs(fa, la, 32, [&](U128 p, int bits) {
          text += IpAddr::FromV4Uint(static_cast<uint32_t>(p)).String() + "/" + std::to_string(bits) + "\n";
        });
      }
    }
  }
  ASSERT_GT(ranges.size(), 2000u);
  auto sets = textAndQbx(RuleBehavior::IPCIDR, text);

  std::mt19937_64 rng(11);
  std::vector<IpAddr> corpus;
  for (size_t i = 0; i < ranges.size(); i += 7) {
    // Takes both edges of every seventh range and the addresses just outside them, where an error
    // of one in the prefixes would show.
    for (IpAddr a : {ranges[i].first.Prev(), ranges[i].first, ranges[i].second, ranges[i].second.Next()}) {
      if (a.IsValid()) corpus.push_back(a);
    }
  }
  for (int i = 0; i < 3000; ++i) corpus.push_back(IpAddr::FromV4Uint(static_cast<uint32_t>(rng())));
  fs::path dir = korvel::testing::TempDir("korvel-grepcidr");
  std::ofstream(dir / "patterns") << text;
  {
    // The inner scope closes the stream, so the corpus is complete on disk when grepcidr reads it.
    std::ofstream c(dir / "corpus");
    for (const auto& a : corpus) c << a.String() << "\n";
  }
  int rc = 0;
  std::string out = korvel::testing::RunCmd(
      "grepcidr -f " + (dir / "patterns").string() + " " + (dir / "corpus").string(), &rc);
  // Like grep, grepcidr exits with 1 when nothing matched; other codes mean that it failed.
  ASSERT_TRUE(rc == 0 || rc == 1) << rc;
  std::set<std::string> hit;
  for (size_t at = 0; at < out.size();) {
    size_t lf = out.find('\n', at);
    // grepcidr prints matching lines whole, so these strings equal a.String() for the addresses
    // that it matched.
    hit.insert(out.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_GT(hit.size(), corpus.size() / 10);
  for (const auto& a : corpus) {
    constant::Metadata m;
    m.DstIP = a;
    for (const auto& s : sets) ASSERT_EQ(s->Match(m, {}), hit.count(a.String()) > 0) << a.String();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::rules::provider
