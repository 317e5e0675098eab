#include "component/trie/domain_set.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "component/trie/domain_trie.hpp"

namespace korvel::trie {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kSelectSample = 64;

size_t utf8Length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray byte stands for itself
}

void putU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> d) : data_(d) {}
  size_t Remaining() const { return data_.size() - pos_; }
  Result<uint8_t> U8() {
    if (Remaining() < 1) return Fail(kErrUnexpectedEOF);
    return data_[pos_++];
  }
  Result<uint64_t> U64() {
    if (Remaining() < 8) return Fail(kErrUnexpectedEOF);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 8;
    return v;
  }
  // A positive count of items of itemSize bytes that must all be present.
  Result<size_t> Count(size_t itemSize) {
    auto raw = U64();
    if (!raw) return Fail(raw.error());
    auto n = static_cast<int64_t>(*raw);
    if (n <= 0) return Fail(kErrLengthInvalid);
    if (static_cast<uint64_t>(n) > Remaining() / itemSize) return Fail(kErrUnexpectedEOF);
    return static_cast<size_t>(n);
  }
  std::span<const uint8_t> Take(size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// The position of the r-th set bit (from 0) of a word that has more than r of them: the byte
// that holds it from the bytes' running counts, then the bit inside that byte.
inline unsigned selectInWord(uint64_t x, unsigned r) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint64_t s = x - ((x >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = ((s + (s >> 4)) & 0x0f0f0f0f0f0f0f0fULL) * kOnes;  // byte i: ones in bytes 0..i
  // Bytes whose running count is <= r lie before the target byte.
  uint64_t le = ((((r | 0x80) * kOnes) - s) & (0x80 * kOnes)) >> 7;
  unsigned byte = static_cast<unsigned>((le * kOnes) >> 56);
  unsigned before = byte ? static_cast<unsigned>((s >> (8 * (byte - 1))) & 0xff) : 0;
  uint32_t b = static_cast<uint32_t>((x >> (8 * byte)) & 0xff);
  for (unsigned k = r - before; k > 0; --k) b &= b - 1;
  return 8 * byte + static_cast<unsigned>(std::countr_zero(b));
}

}  // namespace

// Writes the code-point reversal of s into out (s.size() bytes).
static void reverseInto(std::string_view s, char* out) {
  size_t w = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = std::min(utf8Length(static_cast<uint8_t>(s[i])), s.size() - i);
    w -= n;
    for (size_t k = 0; k < n; ++k) out[w + k] = s[i + k];
    i += n;
  }
}

std::string ReverseByCodePoint(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t w = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = std::min(utf8Length(static_cast<uint8_t>(s[i])), s.size() - i);
    w -= n;
    for (size_t k = 0; k < n; ++k) out[w + k] = s[i + k];
    i += n;
  }
  return out;
}

DomainSet DomainSet::Build(std::vector<std::string> keys) {
  DomainSetBuilder b;
  size_t bytes = 0;
  for (const auto& k : keys) bytes += k.size();
  b.Reserve(keys.size(), bytes);
  for (const auto& k : keys) b.AddKey(k);
  keys.clear();
  return b.Build();
}

void DomainSetBuilder::Reserve(size_t keys, size_t bytes) {
  refs_.reserve(keys);
  bytes_.reserve(bytes);
}

uint64_t DomainSetBuilder::prefixOf(std::string_view reversed) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    prefix = (prefix << 8) | (i < reversed.size() ? static_cast<uint8_t>(reversed[i]) : 0);
  }
  return prefix;
}

void DomainSetBuilder::AddKey(std::string_view key) {
  if (key.size() > 255) return;  // longer than any valid pattern
  size_t at = bytes_.size();
  bytes_.resize(at + key.size());
  reverseInto(key, bytes_.data() + at);
  refs_.push_back({prefixOf({bytes_.data() + at, key.size()}),
                   (static_cast<uint64_t>(at) << 8) | key.size()});
}

bool DomainSetBuilder::AddPattern(std::string_view pattern) {
  thread_local DomainLabels labels;
  if (pattern.size() > kMaxHostLength + 2) return false;
  if (!ValidAndSplitDomain(pattern, labels)) return false;
  std::string_view lowered = labels.Lowered;
  if (labels.size() >= 2 && labels[0] == kComplexWildcardLabel) {
    // "+.domain" (its subdomains) and the domain itself, whose reversal is a prefix of the
    // first's: both keys share the bytes.
    AddKey(lowered);
    Ref whole = refs_.back();
    refs_.push_back({0, (whole.at & ~uint64_t{255}) | (lowered.size() - 2)});
    refs_.back().prefix = prefixOf(key(refs_.back()));
  } else if (labels[0].empty()) {
    // ".domain" is enumerated as "+.domain"
    thread_local std::string plus;
    plus.assign("+").append(lowered);
    AddKey(plus);
  } else {
    AddKey(lowered);
  }
  return true;
}

DomainSet DomainSetBuilder::Build() {
  std::sort(refs_.begin(), refs_.end(), [this](const Ref& a, const Ref& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key(a) < key(b);
  });
  refs_.erase(std::unique(refs_.begin(), refs_.end(),
                          [this](const Ref& a, const Ref& b) {
                            return a.prefix == b.prefix && key(a) == key(b);
                          }),
              refs_.end());

  DomainSet set;
  if (refs_.empty()) {
    bytes_.clear();
    return set;
  }
  // Breadth first: the nodes of one level are the groups of keys that share the bytes before
  // this column; node numbers follow the order in which the nodes are visited.
  struct Range {
    uint32_t lo, hi;
  };
  std::vector<Range> level{{0, static_cast<uint32_t>(refs_.size())}}, next;
  uint64_t bitPos = 0;
  uint64_t node = 0;
  // One label per distinct prefix: sized exactly first, so the arrays never grow by copying
  // (their peak is what counts while a large list loads).
  size_t labels = key(refs_[0]).size();
  for (size_t i = 1; i < refs_.size(); ++i) {
    std::string_view a = key(refs_[i - 1]), b = key(refs_[i]);
    size_t lcp = 0;
    while (lcp < a.size() && lcp < b.size() && a[lcp] == b[lcp]) ++lcp;
    labels += b.size() - lcp;
  }
  set.labels_.reserve(labels);
  set.labelBitmap_.reserve((2 * labels + 1 + 63) / 64);
  set.leaves_.reserve((labels + 1 + 63) / 64);
  auto appendBit = [&](bool one) {
    if ((bitPos >> 6) >= set.labelBitmap_.size()) set.labelBitmap_.push_back(0);
    if (one) set.labelBitmap_[bitPos >> 6] |= uint64_t{1} << (bitPos & 63);
    ++bitPos;
  };
  for (size_t col = 0; !level.empty(); ++col) {
    next.clear();
    for (auto [lo, hi] : level) {
      if (key(refs_[lo]).size() == col) {
        if ((node >> 6) >= set.leaves_.size()) set.leaves_.resize((node >> 6) + 1, 0);
        set.leaves_[node >> 6] |= uint64_t{1} << (node & 63);
        ++lo;
      }
      for (uint32_t j = lo; j < hi;) {
        char c = key(refs_[j])[col];
        uint32_t k = j + 1;
        while (k < hi && key(refs_[k])[col] == c) ++k;
        next.push_back({j, k});
        set.labels_.push_back(static_cast<uint8_t>(c));
        appendBit(false);
        j = k;
      }
      appendBit(true);
      ++node;
    }
    std::swap(level, next);
  }
  refs_ = {};
  bytes_ = {};
  set.leaves_.resize((node + 63) / 64, 0);
  set.nodes_ = node;
  set.bitLen_ = bitPos;
  set.buildIndexes();
  return set;
}

void DomainSet::buildIndexes() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  int64_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = static_cast<int32_t>(ones);
    uint64_t word = labelBitmap_[w];
    while (word) {
      if (ones % kSelectSample == 0) {
        selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(word)));
      }
      ++ones;
      word &= word - 1;
    }
  }
  ranks_[labelBitmap_.size()] = static_cast<int32_t>(ones);
}

uint64_t DomainSet::rank1(uint64_t pos) const {
  uint64_t w = pos >> 6;
  uint64_t r = static_cast<uint64_t>(ranks_[w]);
  if ((pos & 63) != 0) r += std::popcount(labelBitmap_[w] & ((uint64_t{1} << (pos & 63)) - 1));
  return r;
}

uint64_t DomainSet::select1(uint64_t i) const {
  uint64_t w = static_cast<uint64_t>(selects_[i / kSelectSample]) >> 6;
  uint64_t r = i - static_cast<uint64_t>(ranks_[w]);
  for (;;) {
    auto c = static_cast<uint64_t>(std::popcount(labelBitmap_[w]));
    if (r < c) break;
    r -= c;
    ++w;
  }
  return w * 64 + selectInWord(labelBitmap_[w], static_cast<unsigned>(r));
}

bool DomainSet::Has(std::string_view host) const {
  // Host names are at most 253 bytes (as in DomainTrie::Search, longer texts match
  // nothing), so the reversed copy fits on the stack.
  if (nodes_ == 0 || host.size() > kMaxHostLength) return false;
  char buf[kMaxHostLength];
  reverseInto(host, buf);
  for (size_t k = 0; k < host.size(); ++k) {
    if (buf[k] >= 'A' && buf[k] <= 'Z') buf[k] = static_cast<char>(buf[k] + ('a' - 'A'));
  }
  std::string_view key(buf, host.size());
  struct Cursor {
    uint64_t bm;
    size_t idx;
  };
  Cursor inlineCursors[16];
  size_t inlineCount = 0;
  std::vector<Cursor> moreCursors;
  auto push = [&](Cursor c) {
    if (inlineCount < std::size(inlineCursors)) {
      inlineCursors[inlineCount++] = c;
    } else {
      moreCursors.push_back(c);
    }
  };
  auto pop = [&](Cursor& c) {
    if (!moreCursors.empty()) {
      c = moreCursors.back();
      moreCursors.pop_back();
      return true;
    }
    if (inlineCount == 0) return false;
    c = inlineCursors[--inlineCount];
    return true;
  };

  uint64_t node = 0;
  uint64_t bm = 0;
  size_t i = 0;
  for (;;) {
    if (i == key.size()) {
      if (leaf(node)) return true;
    } else {
      auto c = static_cast<uint8_t>(key[i]);
      // The node's labels are sorted, so the wildcard bytes '*' and '+' (and the few bytes
      // below them) form a short prefix; the rest is searched with memchr.
      uint64_t end = nextOne(bm);
      const uint8_t* labels = labels_.data() + (bm - node);
      size_t count = end - bm;
      size_t k = 0;
      size_t at = count;
      for (; k < count && labels[k] <= '+'; ++k) {
        if (labels[k] == '+') return true;
        if (labels[k] == '*') push({bm + k, i});
        if (labels[k] == c) at = k;
      }
      if (at == count && k < count && c > '+') {
        const void* p = std::memchr(labels + k, c, count - k);
        if (p) at = static_cast<size_t>(static_cast<const uint8_t*>(p) - labels);
      }
      if (at < count) {
        node = childOf(bm + at);
        bm = nodeStart(node);
        ++i;
        continue;
      }
      bm = end;
    }
    // This path ends without a key: let the newest '*' absorb one whole label instead.
    bool resumed = false;
    Cursor cur;
    while (pop(cur)) {
      uint64_t star = childOf(cur.bm);
      size_t j = cur.idx;
      while (j < key.size() && key[j] != '.') ++j;
      if (j == key.size()) {
        if (leaf(star)) return true;
        continue;
      }
      uint64_t b = nodeStart(star);
      for (; !bit(b); ++b) {
        if (labels_[b - star] == '.') break;
      }
      if (bit(b)) continue;  // this '*' ends its keys; an older one may still fit
      node = childOf(b);
      bm = nodeStart(node);
      i = j + 1;
      resumed = true;
      break;
    }
    if (!resumed) return false;
  }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& f) const {
  if (nodes_ == 0) return;
  struct Frame {
    uint64_t node;
    size_t depth;
  };
  std::vector<Frame> stack{{0, 0}};
  std::string path;
  while (!stack.empty()) {
    Frame fr = stack.back();
    stack.pop_back();
    path.resize(fr.depth);
    if (fr.depth > 0) {
      // Node c is reached through the 0 bit with index c - 1, whose label is labels_[c - 1].
      path[fr.depth - 1] = static_cast<char>(labels_[fr.node - 1]);
    }
    if (leaf(fr.node)) {
      if (!f(ReverseByCodePoint(path))) return;
    }
    // Push children in reverse so they come out in label order.
    uint64_t start = nodeStart(fr.node);
    uint64_t end = start;
    while (!bit(end)) ++end;
    for (uint64_t b = end; b > start; --b) stack.push_back({childOf(b - 1), fr.depth + 1});
  }
}

size_t DomainSet::ByteSize() const {
  return leaves_.size() * 8 + labelBitmap_.size() * 8 + labels_.size() + ranks_.size() * 4 +
         selects_.size() * 4 + sizeof(*this);
}

Status DomainSet::WriteBin(std::ostream& out) const {
  std::string bin = ToBin();
  out.write(bin.data(), static_cast<std::streamsize>(bin.size()));
  if (!out) return Fail("write domain set failed");
  return Ok();
}

std::string DomainSet::ToBin() const {
  std::string out;
  out.reserve(1 + 24 + leaves_.size() * 8 + labelBitmap_.size() * 8 + labels_.size());
  out.push_back(static_cast<char>(kVersion));
  putU64(out, leaves_.size());
  for (uint64_t w : leaves_) putU64(out, w);
  putU64(out, labelBitmap_.size());
  for (uint64_t w : labelBitmap_) putU64(out, w);
  putU64(out, labels_.size());
  out.append(reinterpret_cast<const char*>(labels_.data()), labels_.size());
  return out;
}

Result<DomainSet> NewDomainSetFromPatterns(const std::vector<std::string>& patterns) {
  DomainSetBuilder b;
  b.Reserve(patterns.size() + patterns.size() / 4, 0);
  for (const auto& p : patterns) {
    if (!b.AddPattern(p)) return Fail(kErrInvalidDomain);
  }
  if (b.KeyCount() == 0) return Fail(kErrLengthInvalid);
  return b.Build();
}

Result<DomainSet> ReadDomainSetBin(std::span<const uint8_t> data) {
  ByteReader r(data);
  auto version = r.U8();
  if (!version) return Fail(version.error());
  if (*version != kVersion) return Fail(kErrVersionInvalid);
  DomainSet set;
  auto readWords = [&](std::vector<uint64_t>& words) -> Status {
    auto n = r.Count(8);
    if (!n) return Fail(n.error());
    words.resize(*n);
    for (auto& w : words) w = *r.U64();
    return Ok();
  };
  if (auto s = readWords(set.leaves_); !s) return Fail(s.error());
  if (auto s = readWords(set.labelBitmap_); !s) return Fail(s.error());
  auto n = r.Count(1);
  if (!n) return Fail(n.error());
  auto bytes = r.Take(*n);
  set.labels_.assign(bytes.begin(), bytes.end());

  // The bitmap must describe a tree whose edges are exactly the labels: one 1 bit per node,
  // one 0 bit per non-root node, and every child numbered after its parent (BFS order).
  if (set.labelBitmap_.size() > (uint64_t{1} << 25)) return Fail(kErrSetCorrupt);
  uint64_t ones = 0;
  uint64_t last = 0;
  for (size_t w = 0; w < set.labelBitmap_.size(); ++w) {
    uint64_t word = set.labelBitmap_[w];
    ones += std::popcount(word);
    if (word) last = w * 64 + 63 - std::countl_zero(word);
  }
  if (ones == 0) return Fail(kErrSetCorrupt);
  uint64_t bitLen = last + 1;
  if (bitLen - ones != set.labels_.size() || set.labels_.size() != ones - 1) {
    return Fail(kErrSetCorrupt);
  }
  uint64_t node = 0;
  for (uint64_t b = 0; b < bitLen; ++b) {
    if (set.bit(b)) {
      ++node;
    } else if (b + 1 - node <= node) {
      return Fail(kErrSetCorrupt);
    }
  }
  set.nodes_ = ones;
  set.bitLen_ = bitLen;
  set.buildIndexes();
  return set;
}

Result<DomainSet> ReadDomainSetBin(std::istream& in) {
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read domain set failed");
  return ReadDomainSetBin(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(all.data()), all.size()));
}

}  // namespace korvel::trie
