/*
 * Turns rule-set bytes into entries of a RuleStrategy, and a strategy back into a compressed
 * binary file. ParseRules resets the strategy and picks a parser: text and YAML insert line by
 * line and then call FinishInsert, while the binary form is decompressed, has its header checked
 * and is handed over whole to FromQbx. YAML lines go through a cheap scanner first and reach the
 * real YAML decoder only when the scanner cannot decide, so both must give the same item.
 */
#include "rules/provider/format.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "common/format.hpp"
#include "common/value/value.hpp"

namespace korvel::rules::provider {

namespace {

// The fourth byte is the number 1, not the character '1'.
constexpr char kQbxMagic[4] = {'Q', 'B', 'X', 1};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f on every line (split at line feeds, the last one may lack it); f returns false to
// stop.
template <typename F>
void forEachLine(std::string_view bytes, F&& f) {
  // "a\nb" gives two lines and "a\n" only one, because nothing is left after the final line feed.
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bool last = lf == std::string_view::npos;
    if (!f(line, last)) return;
    if (last) return;
    bytes.remove_prefix(lf + 1);
  }
}

// The two lists of a rule-set document; decoding fails like decoding into a record of two
// string lists would: a root other than a map, a list that is not a list of scalars.
struct Lists {
  // Set only once both lists have been read, so an early return means the text did not decode.
  bool ok = false;
  size_t payloadCount = 0, rulesCount = 0;
  std::string payloadFirst, rulesFirst;
};

// A missing or null list is accepted and leaves count at 0. Only the first item's text is kept,
// since callers decode one line at a time; a null first item leaves it empty.
bool readList(const value::Node* n, size_t& count, std::string& first) {
  if (!n || n->IsNull()) return true;
  if (!n->IsList()) return false;
  count = n->Size();
  for (size_t i = 0; i < n->Size(); ++i) {
    const value::Node& item = (*n)[i];
    if (!item.IsScalar()) return false;
    if (i == 0 && !item.IsNull()) first.assign(item.Text());
  }
  return true;
}

Lists decodeLists(const std::string& text) {
  Lists out;
  auto doc = value::Document::ParseYAML(text);
  if (!doc) return out;
  const value::Node& root = (*doc)->Root();
  // An empty document is valid and has two empty lists.
  if (root.IsNull()) {
    out.ok = true;
    return out;
  }
  if (!root.IsMap()) return out;
  if (!readList(root.Find("payload"), out.payloadCount, out.payloadFirst)) return out;
  if (!readList(root.Find("rules"), out.rulesCount, out.rulesFirst)) return out;
  out.ok = true;
  return out;
}

// Characters that can start an unquoted item on the fast path. Others, such as '*', '&' or '-',
// may have a YAML meaning at the start and are left to the decoder.
bool plainFirst(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '_' || c == '/' || c == '(';
}
// Space and '#' are absent, so a trailing comment or a "key: value" pair goes to the decoder. ':'
// is allowed because it makes a mapping only before a space or at the end, and FastItem checks the
// end.
bool plainRest(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+': case '-': case '.': case '_': case '/': case ':': case ',': case '(': case ')':
    case '=': case '*': case '@': case '%': case '~':
      return true;
    default:
      return false;
  }
}
// A backslash or an inner quote may be an escape, and bytes outside printable ASCII fail whether
// char is signed or not. In each case the decoder must handle the text.
bool printableQuoted(std::string_view s, char quote) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == quote || c == '\\') return false;
  }
  return true;
}

// Cursor over borrowed bytes: the views it returns are valid only while the underlying buffer
// lives.
class ByteReader {
 public:
  explicit ByteReader(std::string_view d) : d_(d) {}
  size_t Remaining() const { return d_.size() - pos_; }
  Result<std::string_view> Take(size_t n) {
    // Compares with what remains instead of adding to pos_, so a huge n cannot overflow.
    if (Remaining() < n) return Fail(kErrUnexpectedEOF);
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  Result<int64_t> I64() {
    auto b = Take(8);
    if (!b) return Fail(b.error());
    uint64_t v = 0;
    // Big-endian: six zero bytes followed by 01 02 give 258.
    for (char c : *b) v = (v << 8) | static_cast<uint8_t>(c);
    return static_cast<int64_t>(v);
  }
  std::string_view Rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Writes the most significant byte first, the inverse of ByteReader::I64.
void putI64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift));
}

}  // namespace

bool YamlLineReader::TryHeader(std::string_view line) {
  std::string text(line);
  // The line alone would hold a null list with no items. With the probe item below it, "payload:"
  // decodes to a count of 1, which shows that it opens a list.
  text.append("\n  - ''");
  Lists l = decodeLists(text);
  if (!l.ok || (l.payloadCount == 0 && l.rulesCount == 0)) return false;
  header_.assign(line);
  while (!header_.empty() && (header_.back() == '\r' || header_.back() == ' ')) header_.pop_back();
  // The fast path relies on this exact spelling; under any other header every line takes the
  // decoder.
  plainHeader_ = header_ == "payload:" || header_ == "rules:";
  return true;
}

// Decodes a two-line document made of the header and this line, so the cost does not depend on the
// file's length. A failed decode gives an empty string, which ParseYamlRules skips.
std::string YamlLineReader::DecodedItem(std::string_view line) const {
  std::string text = header_;
  text.push_back('\n');
  text.append(line);
  Lists l = decodeLists(text);
  if (!l.ok) return {};
  return l.payloadCount > 0 ? l.payloadFirst : l.rulesFirst;
}

// The view returned points into the line. For "  - '+.example.com'" the indent and dash are
// skipped, the quotes match, and "+.example.com" comes back. An empty view means a known empty
// item, while nullopt means undecided.
std::optional<std::string_view> YamlLineReader::FastItem(std::string_view line) const {
  if (!plainHeader_) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  // At least one character must follow "- ", otherwise the decoder decides.
  if (i + 2 >= line.size() || line[i] != '-' || line[i + 1] != ' ') return std::nullopt;
  i += 2;
  while (i < line.size() && line[i] == ' ') ++i;
  std::string_view v = line.substr(i);
  if (v.empty()) return std::nullopt;
  char q = v.front();
  if (q == '\'' || q == '"') {
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    std::string_view inner = v.substr(1, v.size() - 2);
    if (!printableQuoted(inner, q)) return std::nullopt;
    return inner;
  }
  // A trailing ':' would make the item a mapping key.
  if (!plainFirst(q) || v.back() == ':') return std::nullopt;
  for (char c : v) {
    if (!plainRest(c)) return std::nullopt;
  }
  // Unquoted null spellings yield an empty item, as readList does for a null scalar; a quoted
  // 'null' has already returned as text.
  if (v == "null" || v == "Null" || v == "NULL") return std::string_view();
  return v;
}

std::string YamlLineReader::Item(std::string_view line) const {
  if (auto fast = FastItem(line)) return std::string(*fast);
  return DecodedItem(line);
}

Status ParseTextRules(std::string_view bytes, RuleStrategy& s) {
  forEachLine(bytes, [&](std::string_view line, bool) {
    line = trim(line);
    // Both "#" and "//" start a comment, but only at the beginning of the trimmed line.
    if (line.empty() || line.front() == '#' || line.substr(0, 2) == "//") return true;
    s.Insert(line);
    return true;
  });
  s.FinishInsert();
  return Ok();
}

Status ParseYamlRules(std::string_view bytes, RuleStrategy& s) {
  YamlLineReader r;
  bool failed = false;
  std::string item;
  auto step = [&](std::string_view line, bool last) {
    // A list cannot both open and have items on an unterminated last line, so reaching it without
    // a header is an error.
    if (last && !r.HasHeader()) {
      failed = true;
      return false;
    }
    std::string_view t = trim(line);
    // Blank and comment lines are dropped before the header test, so they may precede the header.
    if (t.empty() || t.front() == '#') return true;
    if (!r.HasHeader()) {
      r.TryHeader(line);
      return true;
    }
    // Removes the CR of a CRLF ending before either path sees the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto fast = r.FastItem(line)) {
      if (!fast->empty()) s.Insert(*fast);
      return true;
    }
    item = r.DecodedItem(line);
    if (!item.empty()) s.Insert(item);
    return true;
  };
  // The last piece: a text ending in a line feed has none left, one without ends in a line.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      step(rest, true);
      break;
    }
    step(rest.substr(0, lf), false);
    rest.remove_prefix(lf + 1);
  }
  if (failed) return Fail(kErrNoPayload);
  s.FinishInsert();
  return Ok();
}

Result<std::string> ZstdDecompress(std::string_view in, uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) return Fail("zstd: out of memory");
  std::string out;
  // The frame header's size claim is not trusted for the allocation: the buffer grows with
  // what actually comes out.
  out.resize(static_cast<size_t>(std::min<uint64_t>(limit, std::max<uint64_t>(65536, in.size() * 4))));
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t pos = 0;
  for (;;) {
    // The buffer is full, so it doubles up to the limit. Input of 100,000 bytes starts with
    // 400,000 bytes of room, then 800,000. Needing more room at the limit is refused.
    if (pos == out.size()) {
      if (out.size() >= limit) return Fail(kErrQbxTooLarge);
      out.resize(static_cast<size_t>(std::min<uint64_t>(limit, uint64_t{out.size()} * 2)));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), pos};
    size_t r = ZSTD_decompressStream(d.get(), &ob, &ib);
    if (ZSTD_isError(r)) return Fail(Error(ZSTD_getErrorName(r)));
    pos = ob.pos;
    // A zero result marks the end of a frame; input left over starts the next frame in the same
    // loop.
    if (r == 0 && ib.pos == ib.size) break;
    // With the input used up and output room to spare, zstd has nothing more to flush, so the
    // frame was cut short.
    if (ib.pos == ib.size && ob.pos < ob.size) return Fail(kErrUnexpectedEOF);
  }
  out.resize(pos);
  out.shrink_to_fit();
  return out;
}

Status ParseQbxRules(std::string_view bytes, RuleStrategy& s, uint64_t limit) {
  // Refused before any decompression work is done.
  if (!s.HasBinaryForm()) return Fail(kErrInvalidFormat);
  auto raw = ZstdDecompress(bytes, limit);
  if (!raw) return Fail(raw.error());
  ByteReader r(*raw);
  auto magic = r.Take(4);
  if (!magic) return Fail(magic.error());
  if (*magic != std::string_view(kQbxMagic, 4)) return Fail(kErrQbxMagic);
  auto behavior = r.Take(1);
  if (!behavior) return Fail(behavior.error());
  // The stored behaviour must match the strategy's, or an address set could be loaded as a domain
  // set.
  if (static_cast<uint8_t>((*behavior)[0]) != static_cast<uint8_t>(s.Behavior())) {
    return Fail(kErrQbxBehavior);
  }
  auto count = r.I64();
  if (!count) return Fail(count.error());
  if (*count < 0) return Fail(kErrQbxLength);
  auto extra = r.I64();
  if (!extra) return Fail(extra.error());
  if (*extra < 0) return Fail(kErrQbxLength);
  // The sign was checked above, so the cast is exact, and the Take that skips the block cannot
  // fail.
  if (static_cast<uint64_t>(*extra) > r.Remaining()) return Fail(kErrUnexpectedEOF);
  (void)r.Take(static_cast<size_t>(*extra));
  std::string_view rest = r.Rest();
  // The span points into raw, which lives until FromQbx returns.
  return s.FromQbx(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rest.data()),
                                            rest.size()),
                   *count);
}

Status ParseRules(std::string_view bytes, RuleFormat format, RuleStrategy& s) {
  // Entries from an earlier load are dropped even when the parse then fails.
  s.Reset();
  switch (format) {
    case RuleFormat::Yaml:
      return ParseYamlRules(bytes, s);
    case RuleFormat::Text:
      return ParseTextRules(bytes, s);
    case RuleFormat::Qbx:
      return ParseQbxRules(bytes, s);
  }
  // Reached only by a value outside the cases above.
  return Fail(kErrInvalidFormat);
}

Result<std::string> WriteQbxFile(const RuleStrategy& s) {
  if (!s.HasBinaryForm()) return Fail(kErrInvalidFormat);
  auto bin = s.WriteQbx();
  if (!bin) return Fail(bin.error());
  std::string raw(kQbxMagic, 4);
  raw.push_back(static_cast<char>(static_cast<uint8_t>(s.Behavior())));
  putI64(raw, static_cast<int64_t>(s.Count()));
  putI64(raw, 0);  // no extra block
  raw.append(*bin);
  bin->clear();
  // ZSTD_compressBound is the worst-case size, so the one-shot compression has enough room; the
  // string is then cut to the size written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) return Fail(Error(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace korvel::rules::provider
