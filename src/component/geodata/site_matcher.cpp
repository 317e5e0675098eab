/*
 * Builds matchers that tell whether a host belongs to a site list, in two forms behind one
 * interface. Both builders first refuse unknown entry types, then pass Full and Domain values
 * through the same name filter and collect Plain and Regex entries with the same helper, which
 * keeps their answers equal. They differ in storage: one uses a domain set and a scan of the
 * substrings, the other a hash table and an automaton. A match tries names first, then substrings,
 * then expressions, and stops at the first hit. Everything is filled before the matcher is
 * returned and only read afterwards.
 */
#include "component/geodata/site_matcher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "common/format.hpp"
#include "component/trie/domain_set.hpp"
#include "component/trie/domain_trie.hpp"
#include "rules/common/regex.hpp"

namespace korvel::geodata {

namespace {

// A lower-cased copy of the host: on the stack for host names, on the heap past that.
class Lowered {
 public:
  explicit Lowered(std::string_view host) {
    char* out = buf_;
    // A host of exactly the buffer's size still fits, as no terminator is stored.
    if (host.size() > sizeof(buf_)) {
      heap_.resize(host.size());
      out = heap_.data();
    }
    for (size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      // ASCII only: 'A' (65) becomes 'a' (97), and bytes outside A-Z, including those of UTF-8
      // sequences, pass unchanged.
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    view_ = std::string_view(out, host.size());
  }
  std::string_view view() const { return view_; }

 private:
  char buf_[trie::kMaxHostLength];
  std::string heap_;
  // Points into this object's own buffer or string, so a Lowered must not be copied or outlived by
  // its view.
  std::string_view view_;
};

// A Full or Domain value both builds accept, lower-cased; empty when it is left out.
std::string literalName(std::string_view value) {
  // Kept per thread so that its storage is reused over a long list; the result is returned as a
  // copy, since the next call overwrites it.
  thread_local trie::DomainLabels labels;
  if (value.size() > trie::kMaxHostLength) return {};
  if (!trie::ValidAndSplitDomain(value, labels) || labels[0].empty()) return {};
  // '*' and '+' would act as wildcards in the domain set but as plain bytes in the hash table, so
  // such names are dropped for both.
  if (labels.Lowered.find_first_of("*+") != std::string::npos) return {};
  return labels.Lowered;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

Status checkTypes(const std::vector<SiteDomain>& domains) {
  for (const auto& d : domains) {
    // The type is kept as read from the file, so a stored 4 reaches this point and fails the whole
    // build instead of being silently ignored.
    if (d.Type > SiteDomain::kFull) return Fail(Errorf("unsupported domain type %v", int(d.Type)));
  }
  return Ok();
}

// Plain and Regex entries, shared by both builds (the succinct one tests them in order).
struct Rest {
  std::vector<std::string> plain;
  std::vector<rules::Regex> regex;
};

// One expression that does not compile fails the whole list. Plain values are lower-cased here
// because they are searched for in a lower-cased host; expressions stay as written.
Result<Rest> collectRest(const std::vector<SiteDomain>& domains) {
  Rest r;
  for (const auto& d : domains) {
    if (d.Type == SiteDomain::kPlain) {
      r.plain.push_back(lowerAscii(d.Value));
    } else if (d.Type == SiteDomain::kRegex) {
      auto re = rules::Regex::Compile(d.Value);
      if (!re) return Fail(re.error());
      r.regex.push_back(std::move(*re));
    }
  }
  return r;
}

bool anyRegex(const std::vector<rules::Regex>& list, std::string_view host) {
  for (const auto& re : list) {
    if (re.Match(host)) return true;
  }
  return false;
}

class Succinct final : public SiteMatcher {
 public:
  Succinct(trie::DomainSet set, Rest rest, size_t count)
      : set_(std::move(set)), rest_(std::move(rest)), count_(count) {}
  bool MatchDomain(std::string_view host) const override {
    if (set_.Has(host)) return true;
    if (!rest_.plain.empty()) {
      // The copy is made only when there are substrings to test, and once for all of them. The set
      // and the expressions receive the host as given.
      Lowered low(host);
      for (const auto& p : rest_.plain) {
        if (low.view().find(p) != std::string_view::npos) return true;
      }
    }
    return anyRegex(rest_.regex, host);
  }
  size_t Count() const override { return count_; }

 private:
  trie::DomainSet set_;
  Rest rest_;
  size_t count_;
};

// Open addressing over the names; each slot keeps a byte of the hash to skip most
// comparisons.
class NameTable {
 public:
  // Bits, not alternatives: a name listed both as Full and as Domain ends with 3, and a lookup of
  // a parent name tests the Domain bit alone.
  static constexpr uint8_t kFull = 1, kDomain = 2;

  void Add(std::string_view name, uint8_t flag) { pending_.emplace_back(std::string(name), flag); }
  // Call once, after the last Add and before any Find. Names wait in a list until then so the
  // table can be sized in one go.
  void Build() {
    // The capacity is a power of two, which lets the mask replace a modulo, and at least twice the
    // names: 8 names take 16 slots, 9 take 32. At least half the slots stay empty, so every probe
    // ends.
    size_t cap = 16;
    while (cap < pending_.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (auto& [name, flag] : pending_) {
      size_t h = hash(name);
      for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        // Length 0 marks a free slot, so an empty name must never be added; the builder filters
        // those out.
        if (s.len == 0) {
          s.off = static_cast<uint32_t>(bytes_.size());
          s.len = static_cast<uint16_t>(name.size());
          // The tag is the top byte of the hash while the slot index uses the low bits, so names
          // that meet in one slot run still tend to differ in tag.
          s.tag = static_cast<uint8_t>(h >> 56);
          s.flags = flag;
          bytes_.append(name);
          break;
        }
        if (s.tag == static_cast<uint8_t>(h >> 56) && key(s) == name) {
          // A repeated name adds its flag to the existing slot and stores no second copy.
          s.flags |= flag;
          break;
        }
      }
    }
    pending_ = {};
    bytes_.shrink_to_fit();
  }
  uint8_t Find(std::string_view name) const {
    // The empty name arises from a host with a trailing dot, whose last parent is empty.
    if (name.empty() || slots_.empty()) return 0;
    size_t h = hash(name);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.len == 0) return 0;
      if (s.tag == static_cast<uint8_t>(h >> 56) && key(s) == name) return s.flags;
    }
  }

 private:
  // Names are held as offset and length into one shared string, because that string may move while
  // it grows. The 16-bit length relies on names being capped at the host length limit.
  struct Slot {
    uint32_t off = 0;
    uint16_t len = 0;
    uint8_t tag = 0;
    uint8_t flags = 0;
  };
  static size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  std::string_view key(const Slot& s) const { return {bytes_.data() + s.off, s.len}; }

  std::vector<std::pair<std::string, uint8_t>> pending_;
  std::string bytes_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Aho-Corasick over bytes: true when any pattern occurs in the text.
class Automaton {
 public:
  void Build(const std::vector<std::string>& patterns) {
    nodes_.assign(1, Node{});
    // First a trie of all patterns; an empty pattern never leaves the root and marks it, which
    // makes any text match.
    for (const auto& p : patterns) {
      uint32_t at = 0;
      for (char c : p) {
        uint32_t next = child(at, static_cast<uint8_t>(c));
        if (next == 0) {
          next = static_cast<uint32_t>(nodes_.size());
          nodes_.push_back(Node{});
          // The node is looked up by index again after push_back, which may have moved the array.
          nodes_[at].edges.push_back({static_cast<uint8_t>(c), next});
        }
        at = next;
      }
      nodes_[at].out = true;
    }
    for (auto& n : nodes_) {
      std::sort(n.edges.begin(), n.edges.end(),
                [](const Edge& a, const Edge& b) { return a.byte < b.byte; });
    }
    // Failure links breadth first; a node reports a match when any suffix of its path does.
    std::deque<uint32_t> queue;
    for (const auto& e : nodes_[0].edges) queue.push_back(e.to);
    while (!queue.empty()) {
      uint32_t n = queue.front();
      queue.pop_front();
      for (const auto& e : nodes_[n].edges) {
        // Follows the parent's failure link until a node has an edge for this byte or the root is
        // reached, giving the longest proper suffix that is also a path in the trie.
        uint32_t f = nodes_[n].fail;
        uint32_t to = 0;
        for (;;) {
          to = child(f, e.byte);
          if (to != 0 || f == 0) break;
          f = nodes_[f].fail;
        }
        nodes_[e.to].fail = to == e.to ? 0 : to;
        // Breadth-first order means the shallower failure node is already final. With patterns
        // "abcd" and "bc", the node for "abc" fails to "bc" and so reports a match itself, though
        // "abc" is not a pattern.
        nodes_[e.to].out = nodes_[e.to].out || nodes_[nodes_[e.to].fail].out;
        queue.push_back(e.to);
      }
    }
  }
  bool Empty() const { return nodes_.size() <= 1 && !(nodes_.size() == 1 && nodes_[0].out); }
  bool Contains(std::string_view text) const {
    if (nodes_.empty()) return false;
    if (nodes_[0].out) return true;  // the empty pattern
    uint32_t at = 0;
    for (char ch : text) {
      auto c = static_cast<uint8_t>(ch);
      for (;;) {
        uint32_t to = child(at, c);
        if (to != 0) {
          at = to;
          break;
        }
        if (at == 0) break;
        // On a missing edge the same byte is retried from the next shorter suffix, so the text is
        // never read backwards.
        at = nodes_[at].fail;
      }
      if (nodes_[at].out) return true;
    }
    return false;
  }

 private:
  struct Edge {
    uint8_t byte;
    uint32_t to;
  };
  struct Node {
    std::vector<Edge> edges;
    uint32_t fail = 0;
    bool out = false;
  };
  // 0 means no edge; this is unambiguous because the root is never a child.
  uint32_t child(uint32_t n, uint8_t c) const {
    for (const auto& e : nodes_[n].edges) {
      if (e.byte == c) return e.to;
    }
    return 0;
  }
  std::vector<Node> nodes_;
};

class Mph final : public SiteMatcher {
 public:
  Mph(NameTable names, Automaton plain, std::vector<rules::Regex> regex, size_t count)
      : names_(std::move(names)),
        plain_(std::move(plain)),
        regex_(std::move(regex)),
        count_(count) {}
  bool MatchDomain(std::string_view host) const override {
    Lowered low(host);
    std::string_view h = low.view();
    // No stored name is longer than this, so for longer hosts the name probes are skipped.
    // Substrings and expressions still apply.
    if (h.size() <= trie::kMaxHostLength) {
      if (names_.Find(h) != 0) return true;
      // Parent names: after each dot that follows a label (a host's leading dot has none).
      for (size_t i = 1; i < h.size(); ++i) {
        // For "a.b.example.com" this probes "b.example.com", "example.com" and "com". A Full entry
        // for one of them must not match here, hence the flag test.
        if (h[i] == '.' && (names_.Find(h.substr(i + 1)) & NameTable::kDomain)) return true;
      }
    }
    if (!plain_.Empty() && plain_.Contains(h)) return true;
    return anyRegex(regex_, host);
  }
  size_t Count() const override { return count_; }

 private:
  NameTable names_;
  Automaton plain_;
  std::vector<rules::Regex> regex_;
  size_t count_;
};

// Shares ownership of the wrapped matcher, so the original may be released first. The count stays
// that of the underlying list.
class Negated final : public SiteMatcher {
 public:
  explicit Negated(SiteMatcherPtr m) : m_(std::move(m)) {}
  bool MatchDomain(std::string_view host) const override { return !m_->MatchDomain(host); }
  size_t Count() const override { return m_->Count(); }

 private:
  SiteMatcherPtr m_;
};

}  // namespace

Result<SiteMatcherPtr> NewSuccinctMatcher(const std::vector<SiteDomain>& domains) {
  if (auto st = checkTypes(domains); !st) return Fail(st.error());
  trie::DomainSetBuilder b;
  for (const auto& d : domains) {
    if (d.Type != SiteDomain::kFull && d.Type != SiteDomain::kDomain) continue;
    std::string name = literalName(d.Value);
    if (name.empty()) continue;
    // A Domain value such as "example.com" yields two keys, the name itself and "+.example.com"; a
    // Full value yields only the first.
    b.AddKey(name);
    if (d.Type == SiteDomain::kDomain) b.AddKey("+." + name);
  }
  auto rest = collectRest(domains);
  if (!rest) return Fail(rest.error());
  return SiteMatcherPtr(std::make_shared<Succinct>(b.Build(), std::move(*rest), domains.size()));
}

Result<SiteMatcherPtr> NewMphMatcher(const std::vector<SiteDomain>& domains) {
  if (auto st = checkTypes(domains); !st) return Fail(st.error());
  NameTable names;
  for (const auto& d : domains) {
    if (d.Type != SiteDomain::kFull && d.Type != SiteDomain::kDomain) continue;
    std::string name = literalName(d.Value);
    if (name.empty()) continue;
    names.Add(name, d.Type == SiteDomain::kDomain ? NameTable::kDomain : NameTable::kFull);
  }
  names.Build();
  auto rest = collectRest(domains);
  if (!rest) return Fail(rest.error());
  Automaton plain;
  if (!rest->plain.empty()) plain.Build(rest->plain);
  // The count is the size of the input list, so it includes names that were left out and
  // duplicates.
  return SiteMatcherPtr(std::make_shared<Mph>(std::move(names), std::move(plain),
                                              std::move(rest->regex), domains.size()));
}

SiteMatcherPtr NegateSiteMatcher(SiteMatcherPtr m) { return std::make_shared<Negated>(std::move(m)); }

}  // namespace korvel::geodata
