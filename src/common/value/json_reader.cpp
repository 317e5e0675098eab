// JSON into the value tree through Boost.JSON's SAX parser. The parser validates and decodes
// strings; a light cursor over the same text gives every node its offset and every number
// its exact text.

#include <boost/json/basic_parser_impl.hpp>
#include <unordered_map>

#include "common/format.hpp"
#include "common/value/value.hpp"

namespace korvel::value {
namespace {

// SAX handler that builds the tree bottom-up. Finished nodes pile up in items_, and a closing
// bracket swaps the children above its frame's start for one node: for [1,[2]] the stack goes 1,
// 2, then 1, [2], then the outer list. The handler finds token offsets itself, so the callbacks
// for values, keys and brackets must move cursor_ past their token, or later nodes would get wrong
// offsets.
class JsonBuilder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  explicit JsonBuilder(Document& doc) : doc_(doc), src_(doc.Source()) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) { return open(Kind::kList); }
  bool on_object_begin(boost::system::error_code&) { return open(Kind::kMap); }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    Frame f = frames_.back();
    frames_.pop_back();
    cursor_ = start() + 1;
    size_t n = items_.size() - f.start;
    // An empty list still takes one slot, because a zero-size request on a fresh arena would
    // return a null pointer.
    Node* arr = doc_.arena().AllocateArray<Node>(n ? n : 1);
    std::copy(items_.begin() + f.start, items_.end(), arr);
    items_.resize(f.start);
    items_.push_back(Node::Make(Kind::kList, f.offset, arr, static_cast<uint32_t>(n)));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    Frame f = frames_.back();
    frames_.pop_back();
    cursor_ = start() + 1;
    size_t n = (items_.size() - f.start) / 2;
    const Node* kv = items_.data() + f.start;
    Entry* arr = doc_.arena().AllocateArray<Entry>(n ? n : 1);
    size_t out = 0;
    // A repeated key keeps its first place and takes the last value, as JSON readers do.
    std::unordered_map<std::string_view, size_t> seen;
    // Small maps are searched linearly; above 16 entries a hash index keeps the cost from growing
    // with the square of n.
    bool useMap = n > 16;
    if (useMap) seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const Node& k = kv[2 * i];
      const Node& v = kv[2 * i + 1];
      size_t at = out;
      if (useMap) {
        auto [it, fresh] = seen.emplace(k.Text(), out);
        at = it->second;
      } else {
        for (size_t j = 0; j < out; ++j) {
          if (arr[j].key.Text() == k.Text()) {
            at = j;
            break;
          }
        }
      }
      // A new key gets slot out, a known one a lower slot. With keys a, b, a holding 1, 2, 3, the
      // third entry finds slot 0 and overwrites its value, leaving a=3, b=2.
      if (at == out) {
        arr[out++] = Entry{k, v};
      } else {
        arr[at].value = v;
      }
    }
    items_.resize(f.start);
    items_.push_back(Node::Make(Kind::kMap, f.offset, arr, static_cast<uint32_t>(out)));
    return true;
  }

  // Pieces gather in partial_ until the closing on_string or on_key call; both can share it
  // because string() empties it before the next string starts.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    partial_.append(s.data(), s.size());
    hasPartial_ = true;
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    return string(s);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    partial_.append(s.data(), s.size());
    hasPartial_ = true;
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    return string(s);
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  // The converted value is dropped here and in the next two callbacks: number() takes the text
  // from the source, so 1.10 keeps its zero.
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) {
    return number(Kind::kInt);
  }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) {
    return number(Kind::kInt);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    return number(Kind::kFloat);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    uint32_t off = start();
    cursor_ = off + (b ? 4 : 5);
    items_.push_back(Node::Make(Kind::kBool, off, b ? "true" : "false", b ? 4 : 5, b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    uint32_t off = start();
    cursor_ = off + 4;
    items_.push_back(Node::Make(Kind::kNull, off, "null", 4));
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  Node root() const { return items_.empty() ? Node() : items_.front(); }

 private:
  struct Frame {
    Kind kind;
    uint32_t offset;
    size_t start;
  };

  // Offset of the next token: skips blanks and the separators between tokens.
  uint32_t start() {
    // Commas and colons can pass for blanks because the parser itself checks the grammar. cursor_
    // stays put here; the caller moves it.
    size_t i = cursor_;
    while (i < src_.size()) {
      char c = src_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
        ++i;
      } else {
        break;
      }
    }
    return static_cast<uint32_t>(i);
  }

  bool open(Kind kind) {
    uint32_t off = start();
    cursor_ = off + 1;
    frames_.push_back(Frame{kind, off, items_.size()});
    return true;
  }

  bool string(boost::json::string_view last) {
    uint32_t off = start();
    // A backslash skips two characters so that an escaped quote does not end the scan: for "a\"b"
    // with its opening quote at 0, i goes 1, 2, 4, 5 and cursor_ becomes 6.
    size_t i = off + 1;
    while (i < src_.size() && src_[i] != '"') i += src_[i] == '\\' ? 2 : 1;
    cursor_ = i + 1;
    std::string_view text;
    // Text that arrived in one piece from the source is referenced there; anything else is copied
    // to the arena, since partial_ and the parser's own buffer do not last as long as the node.
    if (!hasPartial_ && last.data() >= src_.data() &&
        last.data() + last.size() <= src_.data() + src_.size()) {
      text = std::string_view(last.data(), last.size());
    } else {
      partial_.append(last.data(), last.size());
      text = doc_.arena().CopyText(partial_);
    }
    partial_.clear();
    hasPartial_ = false;
    items_.push_back(Node::Make(Kind::kString, off, text.empty() ? "" : text.data(),
                                static_cast<uint32_t>(text.size())));
    return true;
  }

  bool number(Kind kind) {
    uint32_t off = start();
    size_t i = off;
    while (i < src_.size()) {
      char c = src_[i];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++i;
      } else {
        break;
      }
    }
    cursor_ = i;
    items_.push_back(Node::Make(kind, off, src_.data() + off, static_cast<uint32_t>(i - off)));
    return true;
  }

  Document& doc_;
  std::string_view src_;
  size_t cursor_ = 0;
  std::vector<Frame> frames_;
  std::vector<Node> items_;
  std::string partial_;
  bool hasPartial_ = false;
};

}  // namespace

Result<std::shared_ptr<const Document>> Document::ParseJSON(std::string_view text) {
  if (text.size() > Node::kMaxOffset) return Fail("json: document larger than 256 MiB");
  return ParseJSONOwned(std::string(text));
}

Result<std::shared_ptr<const Document>> Document::ParseJSONOwned(std::string text) {
  // Offsets have 28 bits in a Node. The limit of 2^28 - 1 bytes lets even the position just past
  // the end fit.
  if (text.size() > Node::kMaxOffset) return Fail("json: document larger than 256 MiB");
  auto doc = std::make_shared<Document>();
  // The text must be in place before the parser is built, because JsonBuilder takes its view of
  // the source in the constructor.
  doc->source() = std::move(text);
  doc->setFormat(Format::kJSON);
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<JsonBuilder> p(opt, *doc);
  boost::system::error_code ec;
  std::string_view src = doc->Source();
  // The false says that no more input follows, so a value cut short is an error. Parsing may stop
  // after the value, hence the scan for stray characters behind it.
  size_t n = p.write_some(false, src.data(), src.size(), ec);
  if (!ec) {
    for (size_t i = n; i < src.size(); ++i) {
      char c = src[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        ec = boost::json::error::extra_data;
        n = i;
        break;
      }
    }
  }
  if (ec) {
    // Where takes a node, so a throwaway one carries the error offset.
    Node probe = Node::Make(Kind::kNull, static_cast<uint32_t>(n), "", 0);
    Position pos = doc->Where(probe);
    return Fail(Sprintf("json: line %d, column %d: %s", pos.Line, pos.Column, ec.message()));
  }
  doc->setRoot(p.handler().root());
  return std::shared_ptr<const Document>(std::move(doc));
}

}  // namespace korvel::value
