/*
 * Checks the label trie, the compact set built from it and the glob matcher against fixed tables
 * and against each other. The trie acts as the reference: patterns go into DomainTrie,
 * NewDomainSet turns them into a set, and Search and Has must then agree on a host. The set is
 * also written with ToBin or WriteBin and read back by ReadDomainSetBin, where damaged bytes must
 * end in an error or in a set that can still be queried. Tries are built inside each test, so the
 * tests share no state.
 */
#include "component/trie/domain_trie.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "component/trie/domain_set.hpp"
#include "component/trie/glob.hpp"

namespace korvel::trie {
namespace {

// The span borrows the string's buffer. A temporary such as set->ToBin() lives until the end of
// the full expression, which covers the ReadDomainSetBin call but nothing after it.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DomainTrie, InsertValidation) {
  struct Case {
    const char* pattern;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"+.example.com", true},
      {".example.com", true},
      {"*.example.com", true},
      {"com", true},
      {"example.com.", false},
      {" example.com", false},
      {"example.com ", false},
      {"a..example.com", false},
      {"", false},
      {".", false},
      {"example.", false},
  };
  for (const auto& c : cases) {
    // A new trie for each row, so that no result depends on an entry left by an earlier row.
    DomainTrie<int> t;
    auto st = t.Insert(c.pattern, 1);
    EXPECT_EQ(st.has_value(), c.ok) << c.pattern;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "invalid domain");
    }
  }
}

TEST(DomainTrie, SearchSemantics) {
  DomainTrie<int> t;
  // Each pattern carries its own number, so the table shows which entry won: a.plus.com gives 4
  // from the exact entry, while b.a.plus.com falls back to 3 from the plus entry.
  ASSERT_TRUE(t.Insert("*.star.com", 1));
  ASSERT_TRUE(t.Insert(".dot.com", 2));
  ASSERT_TRUE(t.Insert("+.plus.com", 3));
  ASSERT_TRUE(t.Insert("a.plus.com", 4));
  ASSERT_TRUE(t.Insert("Exact.ORG", 5));
  struct Case {
    const char* host;
    int want;  // 0: absent
  } cases[] = {
      {"a.star.com", 1}, {"star.com", 0},     {"a.b.star.com", 0}, {"dot.com", 0},
      {"a.dot.com", 2},  {"a.b.dot.com", 2},  {"plus.com", 3},     {"x.y.plus.com", 3},
      {"a.plus.com", 4}, {"b.a.plus.com", 3}, {"exact.org", 5},    {"EXACT.Org", 5},
      {"A.STAR.COM", 1}, {".a.dot.com", 0},   {"a.dot.com.", 0},   {"other.com", 0},
      {"", 0},           {"com", 0},
  };
  for (const auto& c : cases) {
    const auto* n = t.Search(c.host);
    EXPECT_EQ(n ? n->Data() : 0, c.want) << c.host;
  }
}

TEST(DomainTrie, ReinsertReplacesValueAndForeachReportsPlus) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("a.com", 1));
  ASSERT_TRUE(t.Insert("a.com", 2));
  ASSERT_TRUE(t.Insert("+.b.com", 3));
  ASSERT_TRUE(t.Insert("*.c.com", 4));
  EXPECT_EQ(t.Search("a.com")->Data(), 2);
  std::set<std::string> keys;
  t.Foreach([&](const std::string& k, const int&) {
    keys.insert(k);
    return true;
  });
  // A plus pattern comes back as two keys, the bare domain and the prefixed one, so three distinct
  // patterns give four keys.
  EXPECT_EQ(keys, (std::set<std::string>{"a.com", "b.com", "+.b.com", "*.c.com"}));
  int seen = 0;
  // Returning false stops the walk: the first call yields 1 < 2 and goes on, the second yields 2 <
  // 2 and ends it with two keys unvisited.
  t.Foreach([&](const std::string&, const int&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  t.Optimize();
  EXPECT_EQ(t.Search("x.b.com")->Data(), 3);
  EXPECT_FALSE(t.IsEmpty());
  EXPECT_TRUE(DomainTrie<int>().IsEmpty());
  EXPECT_EQ(DomainTrie<int>().NewDomainSet(), nullptr);
  EXPECT_EQ(NewDomainSetFromPatterns({"a.com", "bad."}).error().Text(), "invalid domain");
  std::string tooLong;
  while (tooLong.size() < 100000) tooLong += "a.";
  // The text is now 100003 bytes of short, valid labels, so its length is the one reason to refuse
  // it.
  tooLong += "com";
  EXPECT_FALSE(DomainTrie<int>().Insert(tooLong, 1));
  EXPECT_FALSE(NewDomainSetFromPatterns({tooLong}));
  // The limit of 253 bytes leaves out the plus prefix: 249 letters and the 4 bytes of ".com" make
  // 253, and the whole pattern of 255 bytes is accepted.
  std::string longest = "+." + std::string(253 - 4, 'a') + ".com";
  EXPECT_TRUE(DomainTrie<int>().Insert(longest, 1));
}

TEST(DomainSet, AgreesWithTrieOnWildcards) {
  DomainTrie<Empty> t;
  ASSERT_TRUE(t.Insert("+.example.com", {}));
  ASSERT_TRUE(t.Insert("*.test.org", {}));
  ASSERT_TRUE(t.Insert("x.y.*.deep.net", {}));
  // For x.y.b.deep.net, read from the right, b leads into this pattern, whose star takes y and
  // then has no place for x. The match must go back and let the star of the pattern above stand
  // for b.
  ASSERT_TRUE(t.Insert("*.b.deep.net", {}));
  ASSERT_TRUE(t.Insert(".dot.io", {}));
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  const char* hosts[] = {"example.com",
                         "x.y.example.com",
                         "a.test.org",
                         "test.org",
                         "a.b.test.org",
                         "EXAMPLE.COM",
                         "badexample.com",
                         "x.b.deep.net",
                         "x.q.deep.net",
                         "y.b.deep.net",
                         "x.y.b.deep.net",
                         "dot.io",
                         "a.dot.io",
                         "a.b.dot.io",
                         "com",
                         "org"};
  for (const char* h : hosts) {
    EXPECT_EQ(set->Has(h), t.Search(h) != nullptr) << h;
  }
  EXPECT_TRUE(set->Has("x.y.b.deep.net"));  // the older '*' must be retried
}

// Random patterns with every wildcard form against random hosts over a small alphabet, so
// that exact, '*', '.' and '+' entries collide often.
TEST(DomainSet, AgreesWithTrieOnRandomPatterns) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  const char* labels[] = {"a", "b", "ab", "ba", "com", "x"};
  auto randLabel = [&] { return std::string(labels[rng() % std::size(labels)]); };
  for (int round = 0; round < 20; ++round) {
    DomainTrie<Empty> t;
    std::vector<std::string> patterns;
    for (int i = 0; i < 40; ++i) {
      std::string p;
      int n = 1 + rng() % 4;
      for (int k = 0; k < n; ++k) {
        if (k) p += '.';
        // A star is drawn for about one in four labels before the last. The last label is never a
        // star, and a one-label pattern gets a wildcard only from the prefix switch below.
        p += (k < n - 1 && rng() % 4 == 0) ? std::string("*") : randLabel();
      }
      switch (rng() % 4) {
        case 0:
          p = "+." + p;
          break;
        case 1:
          p = "." + p;
          break;
        case 2:
          p = "*." + p;
          break;
        default:
          break;
      }
      ASSERT_TRUE(t.Insert(p, {})) << p;
      patterns.push_back(p);
    }
    auto set = t.NewDomainSet();
    // Built straight from the list, duplicates included, the set must equal byte for byte the one
    // made through the trie.
    auto direct = NewDomainSetFromPatterns(patterns);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->ToBin(), set->ToBin());
    auto round2 = ReadDomainSetBin(bytes(set->ToBin()));
    ASSERT_TRUE(round2) << round2.error().Text();
    for (int i = 0; i < 400; ++i) {
      std::string h;
      // Up to five labels, one more than a pattern has before its prefix, so hosts also reach
      // below the prefixed entries.
      int n = 1 + rng() % 5;
      for (int k = 0; k < n; ++k) h += (k ? "." : "") + randLabel();
      bool want = t.Search(h) != nullptr;
      ASSERT_EQ(set->Has(h), want) << h << " round " << round;
      ASSERT_EQ(round2->Has(h), want) << h;
    }
  }
}

TEST(DomainSet, OverlongHostsMatchNothingInBoth) {
  DomainTrie<Empty> t;
  ASSERT_TRUE(t.Insert("+.example.com", {}));
  auto set = t.NewDomainSet();
  // The suffix fits the plus entry, so a hit here would mean that the length limit no longer
  // applies.
  std::string deep;
  while (deep.size() < 200000) deep += "a.";
  deep += "example.com";  // a client may send any text as a host
  EXPECT_EQ(t.Search(deep), nullptr);
  EXPECT_FALSE(set->Has(deep));
  // 241 letters and the 12 bytes of ".example.com" make exactly 253, the longest host that still
  // matches.
  std::string edge = std::string(253 - 12, 'a') + ".example.com";
  ASSERT_EQ(edge.size(), 253u);
  EXPECT_NE(t.Search(edge), nullptr);
  EXPECT_TRUE(set->Has(edge));
}

TEST(DomainSet, ForeachReturnsOriginalKeys) {
  DomainTrie<Empty> t;
  for (const char* p : {"+.example.com", "*.test.org", "a.b.c", "xn--caf-dma.fr"}) {
    ASSERT_TRUE(t.Insert(p, {}));
  }
  std::set<std::string> trieKeys, setKeys;
  t.Foreach([&](const std::string& k, const Empty&) {
    trieKeys.insert(k);
    return true;
  });
  t.NewDomainSet()->Foreach([&](const std::string& k) {
    setKeys.insert(k);
    return true;
  });
  EXPECT_EQ(trieKeys, setKeys);
  // The two bytes of the accented letter keep their order while the letters around them swap. The
  // expected literal is split because \xA9 followed by b and a would be read as one longer hex
  // escape.
  EXPECT_EQ(ReverseByCodePoint("ab\xC3\xA9z"),
            "z\xC3\xA9"
            "ba");
}

TEST(DomainSet, BinaryFormRoundTripsAndRefusesBadInput) {
  DomainTrie<Empty> t;
  ASSERT_TRUE(t.Insert("+.example.com", {}));
  ASSERT_TRUE(t.Insert("a.org", {}));
  auto set = t.NewDomainSet();
  std::string bin = set->ToBin();
  std::stringstream ss;
  ASSERT_TRUE(set->WriteBin(ss));
  EXPECT_EQ(ss.str(), bin);
  auto back = ReadDomainSetBin(ss);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToBin(), bin);
  EXPECT_TRUE(back->Has("x.example.com"));
  EXPECT_FALSE(back->Has("b.org"));

  std::string v2 = bin;
  v2[0] = 2;
  EXPECT_EQ(ReadDomainSetBin(bytes(v2)).error().Text(), "version is invalid");
  std::string zero = bin;
  // Bytes 1 to 8 hold the first count, most significant byte first. Zero is refused, and so is a
  // set top bit, which makes the count negative as a signed number.
  for (int i = 1; i <= 8; ++i) zero[i] = 0;
  EXPECT_EQ(ReadDomainSetBin(bytes(zero)).error().Text(), "length is invalid");
  std::string negative = bin;
  negative[1] = '\x80';
  EXPECT_EQ(ReadDomainSetBin(bytes(negative)).error().Text(), "length is invalid");
  std::string huge = bin;
  huge[1] = 0x7f;  // a count far beyond the bytes present must not be allocated
  EXPECT_EQ(ReadDomainSetBin(bytes(huge)).error().Text(), "unexpected EOF");
  // Each shorter prefix must be refused, from the empty input up to the one that lacks just the
  // last byte.
  for (size_t cut = 0; cut < bin.size(); ++cut) {
    EXPECT_FALSE(ReadDomainSetBin(bytes(bin.substr(0, cut)))) << cut;
  }
  // Flipping any single bit yields either a refused input or a set that answers safely.
  for (size_t i = 1; i < bin.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      std::string c = bin;
      c[i] = static_cast<char>(c[i] ^ (1 << b));
      auto r = ReadDomainSetBin(bytes(c));
      if (!r) continue;
      (void)r->Has("x.example.com");
      size_t keys = 0;
      // The cap ends the walk after 1000 keys, however many a flipped bit makes the set report.
      r->Foreach([&](const std::string&) { return ++keys < 1000; });
    }
  }
}

TEST(DomainSet, CyclicBitmapIsRefused) {
  // Bits "1 1 0 1": node 2's only edge would lead back to node 1.
  std::string bin;
  // Writes eight bytes, highest first, which is the byte order of the counts and words in the
  // binary form.
  auto u64 = [&](uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) bin.push_back(static_cast<char>(v >> s));
  };
  bin.push_back(1);
  u64(1);
  u64(0);
  u64(1);
  // Read from the lowest bit, 0b1011 is 1, 1, 0, 1. Counts and lengths around it agree with the
  // bytes present, so the shape of the tree is what gets refused.
  u64(0b1011);
  u64(2);
  bin += "ab";
  EXPECT_EQ(ReadDomainSetBin(bytes(bin)).error().Text(), "domain set data is corrupt");
}

TEST(Glob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "example.com", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a**", "a", true},
      {"*abc", "ababc", true},
      {"ab", "abc", false},
      {"?", "", false},
  };
  // The row "*abc" on "ababc" needs the backtrack: c meets the second a, the star grows twice, and
  // abc then fits from offset 2. The row "a**" on "a" needs the skip of leftover stars once the
  // text has ended.
  for (const auto& c : cases)
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace korvel::trie
