// The public suffix list (thousands of real patterns with "*" and "!" entries and IDN labels)
// loaded into a DomainTrie and a DomainSet: both must answer the same on a generated corpus of
// hosts, agree with a direct pattern-by-pattern matcher on a sample, and the set's binary
// form must round-trip.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "component/trie/domain_set.hpp"
#include "component/trie/domain_trie.hpp"

namespace korvel::trie {
namespace {

constexpr const char* kPslPath = "/usr/share/publicsuffix/public_suffix_list.dat";

std::vector<std::string> loadPsl() {
  std::ifstream in(kPslPath);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t end = line.find_first_of(" \t");
    if (end != std::string::npos) line.resize(end);
    if (line.empty() || line.starts_with("//")) continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// Pattern semantics written directly: "*" is one label, a leading "." one or more labels,
// "+." the domain itself or any subdomain.
bool patternMatches(const std::string& pattern, const std::vector<std::string>& host) {
  if (pattern.starts_with("+.")) {
    return patternMatches(pattern.substr(2), host) || patternMatches(pattern.substr(1), host);
  }
  std::vector<std::string> p = splitDots(pattern);
  bool dotted = p[0].empty();
  if (dotted) p.erase(p.begin());
  if (dotted ? host.size() <= p.size() : host.size() != p.size()) return false;
  size_t off = host.size() - p.size();
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != "*" && p[i] != host[off + i]) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

class PslCrossCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    patterns_ = new std::vector<std::string>(loadPsl());
    trie_ = new DomainTrie<Empty>();
    for (const auto& p : *patterns_) ASSERT_TRUE(trie_->Insert(p, {})) << p;
    trie_->Optimize();
    set_ = new std::shared_ptr<const DomainSet>(trie_->NewDomainSet());
    // The corpus: every pattern made concrete ("*" and "!" replaced), with 0-2 extra labels
    // in front, its parent, near misses and upper-case variants, plus random names.
    std::mt19937 rng(20240601);
    const char* words[] = {"www", "a", "mail", "x1", "shop", "b-c", "zz", "city", "kawasaki"};
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    hosts_ = new std::vector<std::string>();
    for (const auto& p : *patterns_) {
      std::string concrete;
      for (const auto& label : splitDots(p)) {
        if (!concrete.empty()) concrete += '.';
        std::string l = label;
        if (!l.empty() && l[0] == '!') l = l.substr(1);
        concrete += l == "*" ? word() : l;
      }
      hosts_->push_back(concrete);
      hosts_->push_back(word() + "." + concrete);
      hosts_->push_back(word() + "." + word() + "." + concrete);
      size_t dot = concrete.find('.');
      if (dot != std::string::npos) hosts_->push_back(concrete.substr(dot + 1));
      hosts_->push_back("x" + concrete);
      std::string upper = concrete;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 32);
      }
      hosts_->push_back(upper);
    }
    for (int i = 0; i < 5000; ++i) hosts_->push_back(word() + "." + word());
  }
  static void TearDownTestSuite() {
    delete patterns_;
    delete trie_;
    delete set_;
    delete hosts_;
  }

  static std::vector<std::string>* patterns_;
  static DomainTrie<Empty>* trie_;
  static std::shared_ptr<const DomainSet>* set_;
  static std::vector<std::string>* hosts_;
};
std::vector<std::string>* PslCrossCheck::patterns_;
DomainTrie<Empty>* PslCrossCheck::trie_;
std::shared_ptr<const DomainSet>* PslCrossCheck::set_;
std::vector<std::string>* PslCrossCheck::hosts_;

TEST_F(PslCrossCheck, TrieAndSetAgreeOnTheCorpus) {
  ASSERT_GT(patterns_->size(), 5000u);
  ASSERT_NE(*set_, nullptr);
  size_t hits = 0;
  for (const auto& h : *hosts_) {
    bool inTrie = trie_->Search(h) != nullptr;
    ASSERT_EQ((*set_)->Has(h), inTrie) << h;
    hits += inTrie;
  }
  // Built straight from the patterns, the set is the same bytes.
  auto direct = NewDomainSetFromPatterns(*patterns_);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->ToBin(), (*set_)->ToBin());
  // The corpus exercises both answers in quantity.
  EXPECT_GT(hits, hosts_->size() / 4);
  EXPECT_LT(hits, hosts_->size() * 9 / 10);
}

TEST_F(PslCrossCheck, TrieAgreesWithDirectMatchingOnASample) {
  for (size_t i = 0; i < hosts_->size(); i += 37) {
    const std::string& h = (*hosts_)[i];
    std::vector<std::string> labels = splitDots(lower(h));
    bool want = false;
    for (const auto& p : *patterns_) {
      if (patternMatches(p, labels)) {
        want = true;
        break;
      }
    }
    ASSERT_EQ(trie_->Search(h) != nullptr, want) << h;
  }
}

TEST_F(PslCrossCheck, BinaryFormRoundTripsAndKeysSurvive) {
  std::string bin = (*set_)->ToBin();
  auto back = ReadDomainSetBin(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bin.data()), bin.size()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ToBin(), bin);
  for (size_t i = 0; i < hosts_->size(); i += 3) {
    ASSERT_EQ(back->Has((*hosts_)[i]), (*set_)->Has((*hosts_)[i])) << (*hosts_)[i];
  }
  size_t keys = 0, trieKeys = 0;
  back->Foreach([&](const std::string& k) {
    ++keys;
    EXPECT_TRUE(back->Has(k.starts_with("+.") ? "x" + k.substr(1) : k)) << k;
    return true;
  });
  trie_->Foreach([&](const std::string&, const Empty&) { return ++trieKeys > 0; });
  EXPECT_EQ(keys, trieKeys);
}

}  // namespace
}  // namespace korvel::trie
