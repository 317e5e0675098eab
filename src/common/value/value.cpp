/*
 * Reads numbers from the exact text that nodes carry, hands out arena memory, turns byte offsets
 * into lines and columns, and builds trees in code. Number nodes hold no converted value, so
 * AsInt64, AsUint64 and AsDouble parse the text on each call. The two integer parsers share
 * splitInt for sign, base and digits and differ in their range checks. Builder places texts and
 * child arrays in its document's arena, and Finish passes that document to a Value that keeps it
 * alive.
 */
#include "common/value/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvel::value {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

const Node* Node::Find(std::string_view key) const {
  for (const Entry* e = Entries(); e != EntriesEnd(); ++e) {
    if (e->key.IsScalar() && e->key.Text() == key) return &e->value;
  }
  return nullptr;
}

std::optional<int64_t> Node::AsInt64() const {
  if (kind() == Kind::kInt) return ParseInt64(Text());
  if (kind() == Kind::kFloat) {
    auto d = ParseDouble(Text());
    // Casting a double outside the target range is undefined, so -2^63 is let in and 2^63 is not.
    // The fraction is cut off: 2.50 gives 2.
    if (d && std::isfinite(*d) && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18)
      return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<uint64_t> Node::AsUint64() const {
  if (kind() == Kind::kInt) return ParseUint64(Text());
  if (kind() == Kind::kFloat) {
    auto d = ParseDouble(Text());
    if (d && std::isfinite(*d) && *d >= 0 && *d < 1.8446744073709552e19)
      return static_cast<uint64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Node::AsDouble() const {
  if (kind() == Kind::kInt || kind() == Kind::kFloat) return ParseDouble(Text());
  return std::nullopt;
}

namespace {

// Strips the sign and base prefix; returns digits with underscores removed.
struct IntParts {
  bool negative = false;
  int base = 10;
  std::string digits;
};

// The length checks leave a bare "0" decimal and give "0x" no base 16, so its x fails as a digit.
// With legacyOctal "0755" becomes base 8 with digits 755, and "08" is refused because 8 is no
// octal digit.
std::optional<IntParts> splitInt(std::string_view t, bool legacyOctal) {
  IntParts p;
  if (t.empty()) return std::nullopt;
  if (t[0] == '+' || t[0] == '-') {
    p.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    p.base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    p.base = 8;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    p.base = 2;
    t.remove_prefix(2);
  } else if (legacyOctal && t.size() > 1 && t[0] == '0') {
    p.base = 8;
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '_' || t.back() == '_') return std::nullopt;
  p.digits.reserve(t.size());
  for (char c : t) {
    if (c == '_') continue;
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= p.base) return std::nullopt;
    p.digits.push_back(c);
  }
  return p;
}

}  // namespace

std::optional<uint64_t> ParseUint64(std::string_view text, bool legacyOctal) {
  auto p = splitInt(text, legacyOctal);
  if (!p) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] =
      std::from_chars(p->digits.data(), p->digits.data() + p->digits.size(), v, p->base);
  if (ec != std::errc() || ptr != p->digits.data() + p->digits.size()) return std::nullopt;
  // "-0" is still zero and passes; "-1" does not.
  if (p->negative && v != 0) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view text, bool legacyOctal) {
  auto p = splitInt(text, legacyOctal);
  if (!p) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] =
      std::from_chars(p->digits.data(), p->digits.data() + p->digits.size(), v, p->base);
  if (ec != std::errc() || ptr != p->digits.data() + p->digits.size()) return std::nullopt;
  if (p->negative) {
    // The negative side reaches one further, to 2^63. Subtracting in unsigned arithmetic wraps
    // instead of overflowing, so -9223372036854775808 can be returned.
    if (v > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> ParseDouble(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  // This compares the text with its sign, so "-.nan" is not matched and from_chars then fails on
  // it.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (c != '_') clean.push_back(c);
  }
  if (clean.empty()) return std::nullopt;
  // from_chars rejects a leading '+' and accepts "inf"/"nan" spellings we do not want.
  char c0 = clean[0];
  if (!(c0 == '.' || (c0 >= '0' && c0 <= '9'))) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (ptr != clean.data() + clean.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod does.
    v = std::strtod(clean.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

void* Arena::Allocate(size_t size, size_t align) {
  // Bytes up to the next multiple of align: an address 5 past a multiple of 8 needs 3, an aligned
  // one 0.
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (left_ < size + pad) {
    // Blocks are 64 KiB until 1 MiB is reserved and 1 MiB after that; a larger request gets its
    // size plus align, which covers the padding. Old blocks stay in blocks_, so earlier pointers
    // hold.
    size_t block = std::max<size_t>(size + align, reserved_ < (1u << 20) ? 64u << 10 : 1u << 20);
    blocks_.push_back(std::make_unique<char[]>(block));
    next_ = blocks_.back().get();
    left_ = block;
    reserved_ += block;
    pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  }
  char* p = next_ + pad;
  next_ = p + size;
  left_ -= size + pad;
  return p;
}

std::string_view Arena::CopyText(std::string_view text) {
  if (text.empty()) return {};
  char* p = static_cast<char*>(Allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

std::shared_ptr<Document> Document::Empty() { return std::make_shared<Document>(); }

Position Document::Where(const Node& node) const {
  if (source_.empty()) return {};
  // The line table is built on the first call, and the once_flag keeps threads that share the
  // const document from building it twice.
  std::call_once(linesOnce_, [this] {
    lineStarts_.push_back(0);
    const char* base = source_.data();
    const char* p = base;
    const char* end = base + source_.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
      ++p;
      lineStarts_.push_back(static_cast<uint32_t>(p - base));
    }
  });
  uint32_t off = std::min<uint32_t>(node.Offset(), static_cast<uint32_t>(source_.size()));
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), off);
  size_t line = static_cast<size_t>(it - lineStarts_.begin());  // 1-based
  uint32_t start = lineStarts_[line - 1];
  uint32_t col = 1;
  for (uint32_t i = start; i < off; ++i) {
    // UTF-8 continuation bytes do not count, so a two-byte letter moves the column by one.
    if ((static_cast<unsigned char>(source_[i]) & 0xC0) != 0x80) ++col;
  }
  return Position{static_cast<uint32_t>(line), col};
}

const Node& Value::node() const {
  // An empty Value yields this shared null node, so operator-> works without a document.
  static const Node kNull;
  return node_ ? *node_ : kNull;
}

Node Builder::Int(int64_t v) {
  auto text = doc_->arena().CopyText(std::to_string(v));
  return Node::Make(Kind::kInt, 0, text.data(), static_cast<uint32_t>(text.size()));
}

Node Builder::Number(std::string_view text) {
  auto t = doc_->arena().CopyText(text);
  // The unsigned try makes 18446744073709551615 an integer although it exceeds int64; 0.50 fails
  // both and becomes kFloat.
  Kind k = ParseInt64(text, false) || ParseUint64(text, false) ? Kind::kInt : Kind::kFloat;
  return Node::Make(k, 0, t.data(), static_cast<uint32_t>(t.size()));
}

Node Builder::String(std::string_view text) {
  auto t = doc_->arena().CopyText(text);
  return Node::Make(Kind::kString, 0, t.empty() ? "" : t.data(), static_cast<uint32_t>(t.size()));
}

Node Builder::List(const std::vector<Node>& items) {
  // Nodes are copied with their pointers, not their children, so items must come from this
  // Builder's current document.
  Node* p = doc_->arena().AllocateArray<Node>(items.size() ? items.size() : 1);
  std::copy(items.begin(), items.end(), p);
  return Node::Make(Kind::kList, 0, p, static_cast<uint32_t>(items.size()));
}

Node Builder::Map(const std::vector<Entry>& entries) {
  Entry* p = doc_->arena().AllocateArray<Entry>(entries.size() ? entries.size() : 1);
  std::copy(entries.begin(), entries.end(), p);
  return Node::Make(Kind::kMap, 0, p, static_cast<uint32_t>(entries.size()));
}

Value Builder::Finish(const Node& root) {
  // The Value points at the root inside the document, so the root is stored there first. A fresh
  // document then serves the next tree; nodes made earlier belong to the finished one and must not
  // be mixed in.
  doc_->setRoot(root);
  std::shared_ptr<const Document> doc = std::move(doc_);
  doc_ = Document::Empty();
  return Value(doc, &doc->Root());
}

std::string Describe(const Node& node) {
  if (node.IsScalar()) return std::string(node.Text());
  return std::string(KindName(node.kind()));
}

}  // namespace korvel::value
