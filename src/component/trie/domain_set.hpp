#pragma once
// DomainSet: an immutable succinct trie over reversed domain keys, for rule sets of
// hundreds of thousands of domains. Keys use the bytes '*' (one label) and '+' (any
// subdomain, as "+.example.com" enumerated from a DomainTrie) as wildcards.
// Lookups allocate nothing beyond the reversed host and are safe from many threads.
//
// Binary form (big-endian): version byte 1; int64 count of leaf words, the words;
// int64 count of label-bitmap words, the words; int64 count of label bytes, the bytes.

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::trie {

inline const Error kErrVersionInvalid{"version is invalid"};
inline const Error kErrLengthInvalid{"length is invalid"};
inline const Error kErrUnexpectedEOF{"unexpected EOF"};
inline const Error kErrSetCorrupt{"domain set data is corrupt"};

class DomainSetBuilder;

class DomainSet {
 public:
  // Builds from keys as DomainTrie::Foreach reports them (any order, duplicates allowed).
  static DomainSet Build(std::vector<std::string> keys);

  // True when the host matches a key. The host is ASCII-lower-cased; hosts longer than 253
  // bytes match nothing.
  bool Has(std::string_view host) const;
  bool MatchDomain(std::string_view host) const { return Has(host); }
  // Calls f on every key (un-reversed); stops when f returns false.
  void Foreach(const std::function<bool(const std::string&)>& f) const;

  Status WriteBin(std::ostream& out) const;
  std::string ToBin() const;

  // Size of the held structure, for memory figures.
  size_t ByteSize() const;
  size_t NodeCount() const { return nodes_; }

 private:
  friend Result<DomainSet> ReadDomainSetBin(std::span<const uint8_t> data);
  friend class DomainSetBuilder;
  void buildIndexes();
  bool bit(uint64_t pos) const { return (labelBitmap_[pos >> 6] >> (pos & 63)) & 1; }
  bool leaf(uint64_t node) const {
    return (node >> 6) < leaves_.size() && ((leaves_[node >> 6] >> (node & 63)) & 1);
  }
  // Number of 1 bits in positions [0, pos).
  uint64_t rank1(uint64_t pos) const;
  // Position of the 1 bit with index i (from 0).
  uint64_t select1(uint64_t i) const;
  // The first 1 bit at or after pos (every node ends with one).
  uint64_t nextOne(uint64_t pos) const {
    uint64_t w = pos >> 6;
    uint64_t word = labelBitmap_[w] & (~uint64_t{0} << (pos & 63));
    while (word == 0) word = labelBitmap_[++w];
    return (w << 6) + static_cast<uint64_t>(__builtin_ctzll(word));
  }
  // First bit position of the node.
  uint64_t nodeStart(uint64_t node) const { return node == 0 ? 0 : select1(node - 1) + 1; }
  // The child reached through the 0 bit at pos.
  uint64_t childOf(uint64_t pos) const { return pos + 1 - rank1(pos + 1); }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::vector<uint8_t> labels_;
  std::vector<int32_t> ranks_;
  std::vector<int32_t> selects_;
  uint64_t nodes_ = 0;
  uint64_t bitLen_ = 0;  // position after the last 1 bit
};

// Collects the keys of a large set compactly (the reversed keys back to back in one buffer,
// 16 bytes of sort entry each) and builds the set from them, level by level: memory while
// loading stays a small multiple of the text's own size. Single-threaded.
class DomainSetBuilder {
 public:
  void Reserve(size_t keys, size_t bytes);
  // A key in the form DomainTrie::Foreach reports ("a.com", "+.a.com", "*.a.com"),
  // already lower-case and valid.
  void AddKey(std::string_view key);
  // A pattern as DomainTrie::Insert takes it (the same validation); false when invalid.
  bool AddPattern(std::string_view pattern);
  size_t KeyCount() const { return refs_.size(); }
  // Builds and empties the builder. An empty builder gives an empty set (Has is false).
  DomainSet Build();

 private:
  struct Ref {
    uint64_t prefix;  // the first 8 reversed bytes, big-endian, for cheap comparisons
    uint64_t at;      // offset << 8 | length
  };
  std::string_view key(const Ref& r) const { return {bytes_.data() + (r.at >> 8), r.at & 255}; }
  static uint64_t prefixOf(std::string_view reversed);
  std::string bytes_;
  std::vector<Ref> refs_;
};

// Builds the set straight from patterns as DomainTrie::Insert takes them, without the trie
// (the same answers as inserting them all and calling NewDomainSet). Fails with "invalid
// domain" on the first invalid pattern.
Result<DomainSet> NewDomainSetFromPatterns(const std::vector<std::string>& patterns);

// Reads the binary form; refuses bad versions, counts that do not fit the bytes present and
// structures whose bitmap and labels disagree, before allocating for them.
Result<DomainSet> ReadDomainSetBin(std::span<const uint8_t> data);
Result<DomainSet> ReadDomainSetBin(std::istream& in);

// Reverses a text by UTF-8 code point (bytes of one code point keep their order).
std::string ReverseByCodePoint(std::string_view s);

}  // namespace korvel::trie
