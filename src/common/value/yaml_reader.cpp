// YAML into the value tree, from libfyaml's event stream (no intermediate libfyaml document,
// which would cost several times the memory of our own nodes).

#include <libfyaml.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/format.hpp"
#include "common/utf8.hpp"
#include "common/value/value.hpp"

namespace korvel::value {
namespace {

// Turns YAML text held by a Document into its node tree, or returns an error status. The two entry
// points store the text in the Document, then Run checks its bytes, pulls parser events one at a
// time and passes them to handle. Finished nodes collect on one shared item stack; a container
// start records where its children begin, and its end packs them into an arena array and pushes a
// single node in their place. Node positions, and text where possible, refer to the Document's
// source, so that must be set before the builder is made and stay unchanged afterwards.
constexpr uint64_t kMinAliasBudget = 1'000'000;
// Expanded nodes allowed per node actually written, once that product exceeds the fixed minimum
// above.
constexpr uint64_t kAliasFactor = 16;

// A container whose end event has not come yet. Its children lie in items_ from start upwards, so
// the frame itself holds none.
struct Frame {
  Kind kind;
  uint32_t offset;
  size_t start;  // first child in the item stack
  std::string anchor;
  uint64_t weight = 1;  // nodes this container stands for once aliases are expanded
  bool hasMerge = false;
};

// What an alias needs to stand in for its anchor: the finished node and its expanded size.
struct Anchored {
  Node node;
  uint64_t weight;
};

// The view points into memory reached through the token, so it must be used or copied before the
// event is freed. A missing token and an empty one both give empty text.
std::string_view tokenText(fy_token* t) {
  if (t == nullptr) return {};
  size_t len = 0;
  const char* p = fy_token_get_text(t, &len);
  if (p == nullptr) return {};
  return {p, len};
}

// Empty text counts as null, which covers a key with no value such as "a:". It also lets
// resolvePlain read t[0] after this test.
bool isNullText(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Plain scalar resolution: the YAML 1.2 core schema, with underscores in numbers and the
// legacy 0755 octal spelling also read as integers.
Kind resolvePlain(std::string_view t, bool* boolValue) {
  if (isNullText(t)) return Kind::kNull;
  switch (t[0]) {
    case 't':
    case 'T':
    case 'f':
    case 'F':
      if (t == "true" || t == "True" || t == "TRUE") {
        *boolValue = true;
        return Kind::kBool;
      }
      if (t == "false" || t == "False" || t == "FALSE") {
        *boolValue = false;
        return Kind::kBool;
      }
      return Kind::kString;
    case '+':
    case '-':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      break;
    default:
      return Kind::kString;
  }
  // Integers must be tried first: the float scan below also accepts bare digits, so 42 would
  // otherwise become a float. Digits that both parsers refuse go on to that scan.
  if (ParseInt64(t) || ParseUint64(t)) return Kind::kInt;
  // Floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan words.
  std::string_view b = t;
  if (b[0] == '+' || b[0] == '-') b.remove_prefix(1);
  if (b == ".inf" || b == ".Inf" || b == ".INF") return Kind::kFloat;
  // Compared with the sign still on, unlike .inf: "-.inf" is a float, but "-.nan" reaches the
  // digit count with no digits and is a string.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return Kind::kFloat;
  size_t i = 0, digits = 0;
  // An underscore is accepted only after a digit, so "._5" ends with digits at 0 and is a string,
  // while "1_000.5" is read to its end as a float.
  while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || (b[i] == '_' && digits))) {
    ++i;
    ++digits;
  }
  if (i < b.size() && b[i] == '.') {
    ++i;
    while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || (b[i] == '_' && digits))) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return Kind::kString;
  if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
    size_t exp = 0;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') {
      ++i;
      ++exp;
    }
    // An exponent needs a digit of its own: "1e5" is a float, "1e" and "1e+" are strings.
    if (exp == 0) return Kind::kString;
  }
  // Leftover characters mean the text merely began like a number: "1.2.3" stops at index 3 of 5
  // and is a string.
  if (i != b.size()) return Kind::kString;
  return Kind::kFloat;
}

// The core-schema tag name of an explicit tag ("str", "int", ...), or "" for other tags.
std::string_view coreTag(fy_token* tag) {
  if (tag == nullptr) return {};
  size_t hl = 0, sl = 0;
  const char* h = fy_tag_token_handle(tag, &hl);
  const char* s = fy_tag_token_suffix(tag, &sl);
  std::string_view handle(h ? h : "", h ? hl : 0), suffix(s ? s : "", s ? sl : 0);
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (handle == "!!") return suffix;
  if (suffix.substr(0, kLong.size()) == kLong) return suffix.substr(kLong.size());
  std::string_view full = tokenText(tag);
  if (full.substr(0, 2) == "!!") return full.substr(2);
  return {};
}

// Offset of the first byte that is not part of valid UTF-8 text, or of a NUL (which YAML
// does not allow in a stream); npos when the text is clean. libfyaml is handed only clean
// text: some malformed sequences make its scanner loop forever.
size_t firstInvalidByte(std::string_view s) {
  size_t bad = ValidUTF8Prefix(s);
  // Searches just the valid prefix, so whichever problem comes first is reported: with a NUL at 1
  // and a bad byte at 2, the result is 1.
  size_t nul = s.substr(0, bad).find('\0');
  if (nul != std::string_view::npos) return nul;
  return bad == s.size() ? std::string_view::npos : bad;
}

// Good for one Run: the stacks, anchors and counters are not reset between calls.
class YamlBuilder {
 public:
  explicit YamlBuilder(Document& doc) : doc_(doc) {
    src_ = doc.Source().data();
    srcEnd_ = src_ + doc.Source().size();
  }

  Status Run() {
    if (size_t bad = firstInvalidByte(doc_.Source()); bad != std::string_view::npos) {
      // Where takes a node, so a throwaway one carries the offset. The cast fits because
      // ParseYAMLOwned has already limited the size.
      Position p = doc_.Where(Node::Make(Kind::kNull, static_cast<uint32_t>(bad), "", 0));
      return Fail(Sprintf("yaml: line %d, column %d: %s", p.Line, p.Column,
                          src_[bad] == 0 ? "NUL character in document" : "invalid UTF-8"));
    }
    // Diagnostics go to our callback instead of standard error; the first error is kept.
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = &YamlBuilder::onDiag;
    dcfg.user = this;
    // onDiag cuts the line and column out of the printed text, so positions must stay on, and
    // colour codes or source excerpts must stay off.
    dcfg.colorize = false;
    dcfg.show_source = false;
    dcfg.show_position = true;
    dcfg.show_type = false;
    dcfg.show_module = false;
    fy_diag* diag = fy_diag_create(&dcfg);
    fy_parse_cfg cfg{};
    cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    cfg.diag = diag;
    fy_parser* fyp = fy_parser_create(&cfg);
    // The parser holds its own reference to the diagnostics object. Dropping ours here also frees
    // the object when parser creation failed.
    if (diag != nullptr) fy_diag_unref(diag);
    if (fyp == nullptr) return Fail("yaml: cannot create parser");
    // Destroys the parser on each return below, including the early error returns.
    struct Closer {
      fy_parser* p;
      ~Closer() { fy_parser_destroy(p); }
    } closer{fyp};
    // An empty input is an empty document; libfyaml wants a non-null pointer either way.
    if (fy_parser_set_string(fyp, src_ ? src_ : "", srcEnd_ - src_) != 0)
      return Fail("yaml: cannot read input");

    bool done = false;
    while (!done) {
      fy_event* ev = fy_parser_parse(fyp);
      if (ev == nullptr) break;
      Status st = handle(ev, &done);
      // Freed before the status is looked at, so a failing event does not leak. Token text is gone
      // after this, which is why handlers copy what they keep.
      fy_parser_event_free(fyp, ev);
      if (!st) return st;
    }
    if (!done && fy_parser_get_stream_error(fyp)) return Fail(parserError(fyp));
    // No event opened a document and no error was raised, as with empty or comment-only input: the
    // result is a default node, not a failure.
    if (!done && !sawDocument_) {
      doc_.setRoot(Node());
      return Ok();
    }
    if (!done) return Fail(parserError(fyp));
    if (items_.size() != 1) {
      doc_.setRoot(Node());
      return Ok();
    }
    // 1,000 written nodes get the minimum of 1,000,000; 100,000 get 1,600,000. The check can wait
    // until here because an alias adds a single item while building, whatever its weight.
    uint64_t budget = std::max<uint64_t>(kMinAliasBudget, kAliasFactor * realNodes_);
    if (rootWeight_ > budget) return Fail("yaml: document expands aliases to too many nodes");
    doc_.setRoot(items_[0]);
    return Ok();
  }

 private:
  // Diagnostic lines read "<input>:LINE:COLUMN: error: message".
  static void onDiag(fy_diag*, void* user, const char* buf, size_t len) {
    auto* self = static_cast<YamlBuilder*>(user);
    if (!self->diagText_.empty()) return;
    std::string_view line(buf, len);
    size_t err = line.find(": error: ");
    if (err == std::string_view::npos) return;
    std::string_view msg = line.substr(err + 9);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
    std::string_view head = line.substr(0, err);
    size_t c2 = head.rfind(':');
    size_t c1 = c2 == std::string_view::npos ? c2 : head.rfind(':', c2 - 1);
    if (c1 != std::string_view::npos) {
      self->diagText_ = Sprintf("yaml: line %s, column %s: %s", head.substr(c1 + 1, c2 - c1 - 1),
                                head.substr(c2 + 1), msg);
    } else {
      self->diagText_ = Sprintf("yaml: %s", msg);
    }
  }

  std::string parserError(fy_parser*) {
    if (diagText_.empty()) return "yaml: invalid document";
    return diagText_;
  }

  // Clamped to the largest offset a node can hold; an event without a mark is placed at 0.
  uint32_t offsetOf(fy_event* ev) {
    const fy_mark* m = fy_event_start_mark(ev);
    if (m == nullptr) return 0;
    return static_cast<uint32_t>(std::min<size_t>(m->input_pos, Node::kMaxOffset));
  }

  // Text lying inside the source is used in place. Anything else, such as text the parser had to
  // build from escapes, is copied to the arena because it would not outlive the event.
  std::string_view keep(std::string_view t) {
    if (t.empty()) return {};
    if (t.data() >= src_ && t.data() + t.size() <= srcEnd_) return t;
    return doc_.arena().CopyText(t);
  }

  Status fail(fy_event* ev, std::string_view what) {
    Node probe = Node::Make(Kind::kNull, offsetOf(ev), "", 0);
    Position p = doc_.Where(probe);
    return Fail(Sprintf("yaml: line %d, column %d: %s", p.Line, p.Column, what));
  }

  // Adds a finished node to the innermost open container (or as the root).
  Status push(fy_event* ev, const Node& n, uint64_t weight, std::string_view anchor) {
    ++realNodes_;
    // An anchor becomes known only when its node is finished, so "&a [*a]" cannot contain itself:
    // the inner alias fails unless an earlier node used the name. Reusing a name replaces the node
    // for later aliases.
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{n, weight};
    return add(ev, n, weight, false);
  }

  // Shared last step for new nodes and aliases. It leaves realNodes_ alone, so that count covers
  // written nodes and not aliases.
  Status add(fy_event* ev, const Node& n, uint64_t weight, bool plainMergeKey) {
    if (frames_.empty()) {
      rootWeight_ = weight;
    } else {
      Frame& f = frames_.back();
      // Weights add up through nesting: "[&a [x, y], *a, *a]" has 4 written nodes but weighs 1 + 3
      // + 3 + 3 = 10. Capping at 2^62 keeps the sum of two weights within 64 bits, so repeated
      // doubling cannot wrap to a small number.
      f.weight = std::min<uint64_t>(f.weight + weight, uint64_t(1) << 62);
      // An even number of items since start means the next one is a key. This must run before the
      // push below, which flips the parity: in "{a: <<}" the count is 1, so "<<" is a plain value.
      if (f.kind == Kind::kMap && ((items_.size() - f.start) % 2 == 0) && plainMergeKey)
        f.hasMerge = true;
    }
    items_.push_back(n);
    return Ok();
  }

  Status handle(fy_event* ev, bool* done) {
    switch (ev->type) {
      case FYET_DOCUMENT_START:
        sawDocument_ = true;
        return Ok();
      case FYET_DOCUMENT_END:
        *done = true;  // only the first document of a stream is read
        return Ok();
      case FYET_SCALAR:
        return scalar(ev);
      case FYET_ALIAS: {
        std::string name(tokenText(ev->alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return fail(ev, Sprintf("unknown anchor '%s' referenced", name));
        // Goes to add and not push, since an alias is no new written node. It brings the whole
        // weight of its target.
        return add(ev, it->second.node, it->second.weight, false);
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        bool isMap = ev->type == FYET_MAPPING_START;
        // Tested before the frame is pushed, so at most kMaxDepth containers are open at once.
        if (frames_.size() >= kMaxDepth)
          return fail(ev, Sprintf("document nests deeper than %d levels", kMaxDepth));
        // The position is taken now because the end event, which builds the node, marks the other
        // end of the container.
        Frame f{isMap ? Kind::kMap : Kind::kList, offsetOf(ev), items_.size(), {}};
        fy_token* anchor = isMap ? ev->mapping_start.anchor : ev->sequence_start.anchor;
        if (anchor != nullptr) f.anchor = std::string(tokenText(anchor));
        frames_.push_back(std::move(f));
        return Ok();
      }
      case FYET_SEQUENCE_END:
        return endList(ev);
      case FYET_MAPPING_END:
        return endMap(ev);
      default:
        return Ok();
    }
  }

  Status scalar(fy_event* ev) {
    auto& s = ev->scalar;
    std::string_view text = tokenText(s.value);
    bool plain = fy_token_scalar_style(s.value) == FYSS_PLAIN;
    std::string_view tag = coreTag(s.tag);
    bool b = false;
    Kind kind = Kind::kString;
    // A recognised tag decides the kind even for quoted text: !!int "12" is an integer, and !!int
    // "x" is an error.
    if (!tag.empty()) {
      if (tag == "null") {
        kind = Kind::kNull;
      } else if (tag == "bool") {
        if (resolvePlain(text, &b) != Kind::kBool) return fail(ev, "invalid !!bool value");
        kind = Kind::kBool;
      } else if (tag == "int") {
        if (resolvePlain(text, &b) != Kind::kInt) return fail(ev, "invalid !!int value");
        kind = Kind::kInt;
      } else if (tag == "float") {
        Kind k = resolvePlain(text, &b);
        // An integer spelling is valid here, so "!!float 3" becomes a float node with text "3".
        if (k != Kind::kInt && k != Kind::kFloat) return fail(ev, "invalid !!float value");
        kind = Kind::kFloat;
      } else if (tag == "str" || tag == "binary" || tag == "timestamp") {
        kind = Kind::kString;
      } else {
        kind = plain ? resolvePlain(text, &b) : Kind::kString;
      }
    } else if (plain && s.tag == nullptr) {
      // Quoted or block scalars and those with other tags skip this and stay strings: 12 is an
      // integer, "12" and "!x 12" are not.
      kind = resolvePlain(text, &b);
    }
    std::string_view kept = keep(text);
    uint32_t offset = offsetOf(ev);
    // Quoted scalars are placed at their opening quote.
    enum fy_scalar_style style = fy_token_scalar_style(s.value);
    // Steps back when the mark lies just past the quote: for a: "b" an offset of 4 becomes 3. The
    // bounds tests come first so that the byte read stays inside the source.
    if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && offset > 0 &&
        offset <= srcEnd_ - src_ && (src_[offset - 1] == '\'' || src_[offset - 1] == '"')) {
      --offset;
    }
    Node n = Node::Make(kind, offset, kept.empty() ? "" : kept.data(),
                        static_cast<uint32_t>(kept.size()), b);
    std::string_view anchor = tokenText(s.anchor);
    ++realNodes_;
    // Repeats the bookkeeping of push, which has no way to hand the merge flag on to add.
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{n, 1};
    bool mergeKey = plain && s.tag == nullptr && text == "<<";
    return add(ev, n, 1, mergeKey);
  }

  Status endList(fy_event* ev) {
    // The frame comes off first so that push credits this list to its parent. The items must
    // likewise be cut back to f.start before push, or the children would remain beneath their own
    // list.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    size_t n = items_.size() - f.start;
    Node* arr = doc_.arena().AllocateArray<Node>(n ? n : 1);
    std::copy(items_.begin() + f.start, items_.end(), arr);
    items_.resize(f.start);
    return push(ev, Node::Make(Kind::kList, f.offset, arr, static_cast<uint32_t>(n)), f.weight,
                f.anchor);
  }

  // Compares kind and text, not numeric value: 1 and "1" differ by kind, 1 and 0x1 by text. Lists
  // and maps never match as keys.
  static bool sameKey(const Node& a, const Node& b) {
    return a.IsScalar() && b.IsScalar() && a.kind() == b.kind() && a.Text() == b.Text();
  }

  Status endMap(fy_event* ev) {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    size_t count = (items_.size() - f.start) / 2;
    // Points straight into items_, so nothing may be added to or removed from that stack until the
    // entries are copied out.
    const Node* kv = items_.data() + f.start;

    std::vector<Entry> merged;
    if (f.hasMerge) {
      // Merge keys: entries of the merged maps come first, explicit keys override them.
      // Among several merged maps the earlier one wins.
      std::vector<Entry> out;
      // Appends the entries whose key is not in out yet, which is what lets the earlier map win.
      auto addFrom = [&](const Node& m) -> Status {
        if (!m.IsMap()) return fail(ev, "map merge requires a map or a list of maps");
        for (const Entry* e = m.Entries(); e != m.EntriesEnd(); ++e) {
          bool seen = false;
          for (const Entry& o : out) seen = seen || sameKey(o.key, e->key);
          if (!seen) out.push_back(*e);
        }
        return Ok();
      };
      for (size_t i = 0; i < count; ++i) {
        const Node& k = kv[2 * i];
        if (!(k.kind() == Kind::kString && k.Text() == "<<")) continue;
        const Node& v = kv[2 * i + 1];
        if (v.IsList()) {
          for (const Node& m : v) {
            if (Status st = addFrom(m); !st) return st;
          }
        } else if (Status st = addFrom(v); !st) {
          return st;
        }
      }
      std::vector<Entry> explicitEntries;
      for (size_t i = 0; i < count; ++i) {
        const Node& k = kv[2 * i];
        // Merge keys are left out before the duplicate check, so a map may hold several of them.
        if (k.kind() == Kind::kString && k.Text() == "<<") continue;
        explicitEntries.push_back(Entry{k, kv[2 * i + 1]});
      }
      // Must precede the override loop, where a second explicit "a" would silently replace the
      // first.
      if (Status st = checkDuplicates(explicitEntries.data(), explicitEntries.size()); !st)
        return st;
      for (const Entry& e : explicitEntries) {
        bool replaced = false;
        for (Entry& o : out) {
          if (sameKey(o.key, e.key)) {
            // Only the value changes; the key keeps its place and source position. "{<<: [{a: 1},
            // {a: 2, b: 3}], a: 9}" collects a: 1, b: 3 and ends as a: 9, b: 3.
            o.value = e.value;
            replaced = true;
            break;
          }
        }
        if (!replaced) out.push_back(e);
      }
      merged = std::move(out);
    }

    Entry* arr;
    size_t n;
    if (f.hasMerge) {
      n = merged.size();
      arr = doc_.arena().AllocateArray<Entry>(n ? n : 1);
      std::copy(merged.begin(), merged.end(), arr);
    } else {
      n = count;
      arr = doc_.arena().AllocateArray<Entry>(n ? n : 1);
      for (size_t i = 0; i < n; ++i) arr[i] = Entry{kv[2 * i], kv[2 * i + 1]};
      if (Status st = checkDuplicates(arr, n); !st) return st;
    }
    // Safe to shrink only now that arr holds the entries, as kv pointed at these items.
    items_.resize(f.start);
    return push(ev, Node::Make(Kind::kMap, f.offset, arr, static_cast<uint32_t>(n)), f.weight,
                f.anchor);
  }

  Status checkDuplicates(const Entry* arr, size_t n) {
    // The error is placed at the later key and names the line of the earlier one.
    auto dup = [&](const Entry& a, const Entry& b) -> Status {
      Position first = doc_.Where(a.key), again = doc_.Where(b.key);
      return Fail(Sprintf("yaml: line %d, column %d: mapping key %q already defined at line %d",
                          again.Line, again.Column, a.key.Text(), first.Line));
    };
    // Small maps are compared pair by pair, at most 120 comparisons for 16 keys, without building
    // a hash table.
    if (n <= 16) {
      for (size_t i = 1; i < n; ++i)
        for (size_t j = 0; j < i; ++j)
          if (sameKey(arr[j].key, arr[i].key)) return dup(arr[j], arr[i]);
      return Ok();
    }
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // sameKey never matches a list or map, so such keys need no slot in the table.
      if (!arr[i].key.IsScalar()) continue;
      auto [it, fresh] = seen.emplace(arr[i].key.Text(), i);
      if (!fresh && sameKey(arr[it->second].key, arr[i].key)) return dup(arr[it->second], arr[i]);
    }
    return Ok();
  }

  Document& doc_;
  const char* src_;
  const char* srcEnd_;
  std::vector<Frame> frames_;
  // Children of all open containers, outermost first. After a complete document it holds just the
  // root.
  std::vector<Node> items_;
  std::unordered_map<std::string, Anchored> anchors_;
  uint64_t realNodes_ = 0;
  // Set by add when no container is open, that is, for the root.
  uint64_t rootWeight_ = 1;
  bool sawDocument_ = false;
  std::string diagText_;
};

}  // namespace

Result<std::shared_ptr<const Document>> Document::ParseYAML(std::string_view text) {
  // Checked here as well so that oversized input is refused before it is copied.
  if (text.size() > Node::kMaxOffset) return Fail("yaml: document larger than 256 MiB");
  return ParseYAMLOwned(std::string(text));
}

Result<std::shared_ptr<const Document>> Document::ParseYAMLOwned(std::string text) {
  if (text.size() > Node::kMaxOffset) return Fail("yaml: document larger than 256 MiB");
  auto doc = std::make_shared<Document>();
  doc->source() = std::move(text);
  doc->setFormat(Format::kYAML);
  // Built only after the source is stored, since the constructor takes raw pointers into it.
  // Moving the string later would leave those pointers, and node text used in place, dangling.
  YamlBuilder b(*doc);
  if (Status st = b.Run(); !st) return Fail(st.error());
  return std::shared_ptr<const Document>(std::move(doc));
}

}  // namespace korvel::value
