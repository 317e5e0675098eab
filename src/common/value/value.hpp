#pragma once
// The document value tree shared by the YAML and JSON readers.
//
// A Document owns a copy of its source text, an arena holding every node, and the text of
// scalars that could not point into the source (escaped or folded strings). Nodes are
// immutable once the reader returns, so a Document may be read from any number of threads.
// Map entries keep the order in which they were written; scalars keep the exact text they
// were written with (numbers are typed by kind but carry their text, so 1.10 stays "1.10").
// Every node knows its byte offset in the source; Document::Where turns it into a line and
// column for error messages.
//
// Node is 16 bytes and trivially copyable; YAML aliases are copies of the anchored node
// sharing its children. Value pairs a node with the Document that keeps it alive, for
// records that hold free-form option maps beyond the reader's scope.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::value {

enum class Kind : uint8_t { kNull = 0, kBool, kInt, kFloat, kString, kList, kMap };

// The deepest nesting a document may have (consumers of the tree walk it recursively); the
// readers refuse deeper ones, and other JSON parsers of the engine use the same bound.
inline constexpr size_t kMaxDepth = 256;

// "null", "bool", "int", "float", "string", "list", "map".
std::string_view KindName(Kind kind);

struct Entry;

class Node {
 public:
  Node() = default;

  Kind kind() const { return static_cast<Kind>(bits_ >> kKindShift); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsScalar() const { return kind() < Kind::kList; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  // Byte offset of the node's first character in the source.
  uint32_t Offset() const { return bits_ & kOffsetMask; }

  // Scalars: the text as written (after unquoting and unescaping); "" for null written as ~
  // keeps "~". Bool: true/false as the flag.
  std::string_view Text() const { return {static_cast<const char*>(ptr_), size_}; }
  bool Bool() const { return (bits_ & kFlagBit) != 0; }

  // Lists and maps.
  uint32_t Size() const { return size_; }
  const Node* begin() const { return static_cast<const Node*>(ptr_); }
  const Node* end() const { return begin() + (IsList() ? size_ : 0); }
  const Node& operator[](size_t i) const { return begin()[i]; }
  const Entry* Entries() const { return static_cast<const Entry*>(ptr_); }
  const Entry* EntriesEnd() const;
  // First entry whose key is a scalar with exactly this text; nullptr if none.
  const Node* Find(std::string_view key) const;

  // Number helpers over the exact text: integers in decimal, 0x, 0o, 0b (and legacy leading
  // 0 octal for YAML), with underscores allowed between digits as YAML writes them.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;

  static Node Make(Kind kind, uint32_t offset, const void* ptr, uint32_t size, bool flag = false) {
    Node n;
    n.ptr_ = ptr;
    n.size_ = size;
    n.bits_ = (static_cast<uint32_t>(kind) << kKindShift) | (flag ? kFlagBit : 0) |
              (offset & kOffsetMask);
    return n;
  }

  static constexpr uint32_t kMaxOffset = (1u << 28) - 1;

 private:
  static constexpr uint32_t kKindShift = 29;
  static constexpr uint32_t kFlagBit = 1u << 28;
  static constexpr uint32_t kOffsetMask = kMaxOffset;

  const void* ptr_ = "";
  uint32_t size_ = 0;
  uint32_t bits_ = 0;
};

struct Entry {
  Node key;
  Node value;
};

inline const Entry* Node::EntriesEnd() const { return Entries() + (IsMap() ? size_ : 0); }

// Parses integer text the way documents write it; nullopt when it is not an integer or does
// not fit. `legacyOctal` accepts 0755 as octal.
std::optional<int64_t> ParseInt64(std::string_view text, bool legacyOctal = true);
std::optional<uint64_t> ParseUint64(std::string_view text, bool legacyOctal = true);
// Decimal or exponent floats, and .inf/-.inf/.nan in their YAML spellings.
std::optional<double> ParseDouble(std::string_view text);

struct Position {
  uint32_t Line = 0;    // 1-based; 0 when unknown
  uint32_t Column = 0;  // 1-based, counted in characters
};

// Bump allocator for nodes and copied texts; freed as a whole with its Document.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  void* Allocate(size_t size, size_t align);
  template <typename T>
  T* AllocateArray(size_t count) {
    return static_cast<T*>(Allocate(sizeof(T) * count, alignof(T)));
  }
  std::string_view CopyText(std::string_view text);
  size_t BytesReserved() const { return reserved_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t reserved_ = 0;
};

enum class Format : uint8_t { kYAML, kJSON };

class Document {
 public:
  // Reads the first YAML document of the text (YAML 1.2 core schema, plus merge keys and the
  // 1.1 octal spelling 0755). Duplicate keys in one map are refused, and so are documents
  // nesting deeper than 256 levels or whose aliases would expand beyond 16 times their size
  // (at least a million nodes), since consumers walk the tree recursively.
  static Result<std::shared_ptr<const Document>> ParseYAML(std::string_view text);
  // Reads one JSON value; numbers keep their exact text. At most 256 levels deep; a repeated
  // key keeps its first place and takes the last value.
  static Result<std::shared_ptr<const Document>> ParseJSON(std::string_view text);
  // The same, taking over the text instead of copying it.
  static Result<std::shared_ptr<const Document>> ParseYAMLOwned(std::string text);
  static Result<std::shared_ptr<const Document>> ParseJSONOwned(std::string text);
  // Documents built in code (see Builder below) have no source.
  static std::shared_ptr<Document> Empty();

  const Node& Root() const { return root_; }
  Format SourceFormat() const { return format_; }
  std::string_view Source() const { return source_; }
  Position Where(const Node& node) const;

  // For readers and builders.
  Arena& arena() { return arena_; }
  void setRoot(const Node& root) { root_ = root; }
  std::string& source() { return source_; }
  void setFormat(Format f) { format_ = f; }

 private:
  std::string source_;
  Arena arena_;
  Node root_;
  Format format_ = Format::kYAML;
  mutable std::once_flag linesOnce_;
  mutable std::vector<uint32_t> lineStarts_;
};

// A node together with the document that keeps it alive. Cheap to copy.
class Value {
 public:
  Value() = default;
  Value(std::shared_ptr<const Document> doc, const Node* node)
      : doc_(std::move(doc)), node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  const Node& node() const;
  const Node* operator->() const { return &node(); }
  const Document* document() const { return doc_.get(); }
  const std::shared_ptr<const Document>& documentPtr() const { return doc_; }
  Position Where() const { return doc_ && node_ ? doc_->Where(*node_) : Position{}; }
  // A value for a node that lives in the same document (a child of this one).
  Value Child(const Node& child) const { return Value(doc_, &child); }
  // The value under a map key / at a list index; an empty Value when there is none.
  Value Get(std::string_view key) const {
    const Node* n = node_ ? node_->Find(key) : nullptr;
    return n ? Child(*n) : Value();
  }
  Value At(size_t i) const {
    return node_ && node_->IsList() && i < node_->Size() ? Child((*node_)[i]) : Value();
  }

 private:
  std::shared_ptr<const Document> doc_;
  const Node* node_ = nullptr;
};

// Builds a document in code, for option maps that do not come from text (share links,
// tests). Nodes are created bottom-up.
class Builder {
 public:
  Builder() : doc_(Document::Empty()) {}
  Node Null() { return Node::Make(Kind::kNull, 0, "", 0); }
  Node Bool(bool b) { return Node::Make(Kind::kBool, 0, b ? "true" : "false", b ? 4 : 5, b); }
  Node Int(int64_t v);
  // Number with exact text; Kind kFloat unless the text is an integer.
  Node Number(std::string_view text);
  Node String(std::string_view text);
  Node List(const std::vector<Node>& items);
  Node Map(const std::vector<Entry>& entries);
  // Finishes the document with this root.
  Value Finish(const Node& root);

 private:
  std::shared_ptr<Document> doc_;
};

// Renders a node as compact JSON-like text for messages ("map", "[a b]" are not used:
// this is the scalar text or the kind name).
std::string Describe(const Node& node);

}  // namespace korvel::value
