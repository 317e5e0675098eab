/*
 * Turns scalar nodes of a parsed document into bools, integers, floats, strings and bytes, and
 * supplies the tag parsing, key lookup and error texts that go with it. A decode method branches
 * on the node's kind and the option flags, assigns its out parameter only on success, and
 * otherwise fails with an error that located() completes with path and position. DocumentMode
 * selects one set of conversions and messages; without it, WeaklyTypedInput decides whether
 * numbers and texts may stand in for each other. The methods read opts_ and context_ but change
 * neither.
 */
#include "common/structure/structure.hpp"

#include <charconv>
#include <cmath>

#include "common/format.hpp"

namespace korvel::structure {

// Reads space-separated entries of the form family:"key,option,...". For proxy:"name,omitempty"
// group:"-" it returns proxy with Key "name" and OmitEmpty, then group with Skip. The first
// malformed entry ends the parse and the entries before it are kept.
std::vector<std::pair<std::string, Tag>> ParseTags(std::string_view s) {
  std::vector<std::pair<std::string, Tag>> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t colon = s.find(':', i);
    // The length test comes before s[colon + 1] is read, so a text that ends in a colon stops
    // here.
    if (colon == std::string_view::npos || colon + 1 >= s.size() || s[colon + 1] != '"') break;
    std::string family(s.substr(i, colon - i));
    // The next quote closes the body; there is no escape for a quote inside it.
    size_t close = s.find('"', colon + 2);
    if (close == std::string_view::npos) break;
    std::string_view body = s.substr(colon + 2, close - colon - 2);
    Tag tag;
    tag.Present = true;
    // Without a comma this is npos, so the substr below takes the whole body as the key and the
    // option loop is skipped.
    size_t comma = body.find(',');
    tag.Key = std::string(body.substr(0, comma));
    if (tag.Key == "-") tag.Skip = true;
    while (comma != std::string_view::npos) {
      size_t next = body.find(',', comma + 1);
      // In "name,omitempty,squash" the commas are at 4 and 14, so the first option starts at 5 and
      // has 14 - 4 - 1 = 9 characters. Options other than the three below are ignored.
      std::string_view opt = body.substr(
          comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
      if (opt == "omitempty") tag.OmitEmpty = true;
      if (opt == "squash") tag.Squash = true;
      if (opt == "remain") tag.Remain = true;
      comma = next;
    }
    out.emplace_back(std::move(family), std::move(tag));
    i = close + 1;
  }
  return out;
}

// The first entry of the family wins if it is repeated; with no match the caller gets a default
// Tag.
Tag ParseTag(std::string_view tags, std::string_view family) {
  for (auto& [fam, tag] : ParseTags(tags))
    if (fam == family) return tag;
  return Tag{};
}

namespace {

// Kind names for DocumentMode messages about documents that are not JSON.
std::string_view yamlTag(value::Kind k) {
  switch (k) {
    case value::Kind::kNull:
      return "!!null";
    case value::Kind::kBool:
      return "!!bool";
    case value::Kind::kInt:
      return "!!int";
    case value::Kind::kFloat:
      return "!!float";
    case value::Kind::kString:
      return "!!str";
    case value::Kind::kList:
      return "!!seq";
    case value::Kind::kMap:
      return "!!map";
  }
  return "!!str";
}

// Kind names for messages about JSON documents. JSON has a single number type, so integers and
// floats share a name.
std::string_view jsonKind(value::Kind k) {
  switch (k) {
    case value::Kind::kNull:
      return "null";
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kInt:
    case value::Kind::kFloat:
      return "number";
    case value::Kind::kString:
      return "string";
    case value::Kind::kList:
      return "array";
    case value::Kind::kMap:
      return "object";
  }
  return "value";
}

// Type names in Go spelling, for the mismatch message used outside DocumentMode.
std::string_view sourceType(value::Kind k) {
  switch (k) {
    case value::Kind::kNull:
      return "<nil>";
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kInt:
      return "int";
    case value::Kind::kFloat:
      return "float64";
    case value::Kind::kString:
      return "string";
    case value::Kind::kList:
      return "[]interface {}";
    case value::Kind::kMap:
      return "map[string]interface {}";
  }
  return "unknown";
}

// Shorter kind names, used by notMap; they differ from sourceType for null, lists and maps.
std::string_view sourceKind(value::Kind k) {
  switch (k) {
    case value::Kind::kNull:
      return "invalid";
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kInt:
      return "int";
    case value::Kind::kFloat:
      return "float64";
    case value::Kind::kString:
      return "string";
    case value::Kind::kList:
      return "slice";
    case value::Kind::kMap:
      return "map";
  }
  return "invalid";
}

// Compares ignoring ASCII case; other bytes must be equal. The replacement applies to a alone, so
// the order of arguments matters: with replace set, a = "Skip_Cert" matches b = "skip-cert", but
// not the other way round.
bool equalFold(std::string_view a, std::string_view b, bool replace) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (replace && x == '_') x = '-';
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Integer text with base prefixes (0x, 0o, 0b, leading 0 for octal), underscores allowed
// only after a base prefix, as option texts are written by people.
struct IntText {
  // Set when the whole text was read and its magnitude fits in 64 bits.
  bool ok = false;
  // Set when the text is well formed but too large for 64 bits; magnitude is then not usable.
  bool range = false;
  // The sign is kept apart so that the magnitude can reach 2^63, which INT64_MIN needs.
  bool negative = false;
  uint64_t magnitude = 0;
};

// Strips the sign, then the base prefix, then the allowed underscores, and parses what remains.
// "-0x1F" gives negative and 31, "010" gives 8, and "09" fails because 9 is no octal digit. A lone
// "0" is too short for a prefix and stays decimal.
IntText parseIntText(std::string_view s) {
  IntText r;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    r.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16, prefixed = true, t.remove_prefix(2);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8, prefixed = true, t.remove_prefix(2);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2, prefixed = true, t.remove_prefix(2);
  } else if (t.size() >= 2 && t[0] == '0') {
    base = 8, prefixed = true, t.remove_prefix(1);
  }
  std::string digits;
  for (size_t i = 0; i < t.size(); ++i) {
    // Drops an underscore only when it is neither first nor last and does not follow another one.
    // One that is kept, as in "1_000" or "0x_1", stops the number parser below and makes the text
    // invalid.
    if (t[i] == '_' && prefixed && i > 0 && i + 1 < t.size() && t[i - 1] != '_') continue;
    digits.push_back(t[i]);
  }
  // Reached by an empty text, a lone sign and a bare prefix such as "0x".
  if (digits.empty()) return r;
  // The unsigned form of from_chars accepts no sign, so a second one, as in "--5", is rejected.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.magnitude, base);
  // Tested before the range error: on overflow from_chars still moves past all the digits, so a
  // too large number with trailing letters is reported as bad syntax and not as out of range.
  if (p != digits.data() + digits.size()) return r;
  if (ec == std::errc::result_out_of_range) {
    r.range = true;
    return r;
  }
  r.ok = ec == std::errc();
  return r;
}

std::string formatE(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, p);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

// A number of a JSON document: the application's JSON keeps the numbers of free-form maps as
// they were written, so they convert from that text, never through a floating value.
bool fromJSON(const value::Value& v) {
  // A value that belongs to no document is not treated as JSON.
  const value::Document* d = v.document();
  return d != nullptr && d->SourceFormat() == value::Format::kJSON;
}

// The integral part of a JSON number text (-?digits(.digits)?([eE][+-]?digits)?), exactly: what
// a truncation of the written value gives. nullopt for any other text.
struct integralPart {
  // Also set for texts such as "-0.5", whose magnitude is 0.
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  uint64_t magnitude = 0;
};
// Collects the digits without the dot and tracks separately where the dot belongs. For "-12.5e1"
// the digits are "125" and point goes from 2 to 3, giving 125 with negative set; for "1.5e3" the
// digits are "15" and point is 4, giving 1500.
std::optional<integralPart> integralPartOf(std::string_view t) {
  integralPart r;
  if (!t.empty() && t[0] == '-') {
    r.negative = true;
    t.remove_prefix(1);
  }
  // Returns the index just past the run of digits that starts at i; a result equal to i means
  // there is none.
  auto digitsAt = [&](size_t i) {
    size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    return j;
  };
  size_t intEnd = digitsAt(0);
  if (intEnd == 0) return std::nullopt;
  std::string digits(t.substr(0, intEnd));
  size_t i = intEnd;
  if (i < t.size() && t[i] == '.') {
    size_t fracEnd = digitsAt(i + 1);
    if (fracEnd == i + 1) return std::nullopt;
    digits.append(t.substr(i + 1, fracEnd - i - 1));
    i = fracEnd;
  }
  int64_t point = static_cast<int64_t>(intEnd);  // digits before the decimal point
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negExp = t[i++] == '-';
    size_t expEnd = digitsAt(i);
    if (expEnd == i) return std::nullopt;
    int64_t e = 0;
    // Capping after each digit keeps e at 100000 or less, so an exponent of any length cannot
    // overflow the arithmetic.
    for (size_t k = i; k < expEnd; ++k) e = std::min<int64_t>(e * 10 + (t[k] - '0'), 100000);
    point += negExp ? -e : e;
    i = expEnd;
  }
  // Leftover characters make the whole text invalid; no partial number is returned.
  if (i != t.size()) return std::nullopt;
  if (point <= 0) return r;  // below one
  for (int64_t k = 0; k < point; ++k) {
    // Places beyond the written digits count as zeros: "1e3" has one digit and point 4, so three
    // zeros follow.
    unsigned d = k < static_cast<int64_t>(digits.size()) ? unsigned(digits[size_t(k)] - '0') : 0;
    // Tested before multiplying, as the product itself would wrap. With magnitude
    // 1844674407370955161 a next digit of 5 reaches UINT64_MAX exactly and passes, while 6 is an
    // overflow.
    if (r.magnitude > (UINT64_MAX - d) / 10) {
      r.overflow = true;
      return r;
    }
    r.magnitude = r.magnitude * 10 + d;
  }
  return r;
}

}  // namespace

// Returns the index of the key among the map's entries, or -1. The exact pass covers the whole map
// first, so in a map with "Port" before "port" a search for "port" finds the second one. Keys that
// are not scalars are passed over.
int Decoder::findKey(const value::Node& map, std::string_view key) const {
  const value::Entry* e = map.Entries();
  for (uint32_t i = 0; i < map.Size(); ++i) {
    if (e[i].key.IsScalar() && e[i].key.Text() == key) return static_cast<int>(i);
  }
  // DocumentMode matches exactly unless CaseInsensitiveKeys is set; outside it the folded pass
  // runs in any case.
  if (opts_.DocumentMode && !opts_.CaseInsensitiveKeys) return -1;
  for (uint32_t i = 0; i < map.Size(); ++i) {
    if (e[i].key.IsScalar() && equalFold(e[i].key.Text(), key, opts_.KeyReplacer))
      return static_cast<int>(i);
  }
  return -1;
}

Error Decoder::located(const std::string& path, const value::Value& v, Error err) const {
  value::Position pos = v.Where();
  std::string where;
  if (opts_.DocumentMode && !path.empty()) {
    where = "at " + path;
  } else if (!context_.empty()) {
    where = "at " + context_;
    // An index attaches directly: "a" and "[2]" give "a[2]", while "a" and "port" give "a.port".
    if (!path.empty()) where += (path[0] == '[' ? "" : ".") + path;
  }
  if (pos.Line != 0) {
    where += (where.empty() ? "" : ", ") + Sprintf("line %d, column %d", pos.Line, pos.Column);
  }
  // With no place to name, the error goes back unwrapped.
  if (where.empty()) return err;
  return Error::Wrap(err.Text() + " (" + where + ")", {err});
}

// Merges the errors into one text, one per line in DocumentMode and comma-separated otherwise, and
// hands them on as causes. A single error is returned unchanged.
Error Decoder::join(std::vector<Error> errors) const {
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += opts_.DocumentMode ? "\n" : ",";
    text += e.Text();
  }
  return Error::Wrap(std::move(text), std::move(errors));
}

// For the string abc and the type int, DocumentMode gives "cannot unmarshal !!str `abc` into int",
// or "string" in place of "!!str" when the document is JSON. The other wording names the path and
// the source type but not the text.
Error Decoder::mismatch(const std::string& path, const value::Value& v,
                        std::string_view typeName) const {
  const value::Node& n = v.node();
  if (opts_.DocumentMode) {
    bool json = v.document() != nullptr && v.document()->SourceFormat() == value::Format::kJSON;
    std::string text =
        Sprintf("cannot unmarshal %s", json ? jsonKind(n.kind()) : yamlTag(n.kind()));
    // Lists and maps have no single text to quote.
    if (n.IsScalar()) text += Sprintf(" `%s`", n.Text());
    text += Sprintf(" into %s", typeName);
    return located(path, v, Error(text));
  }
  return located(path, v,
                 Error(Sprintf("'%s' expected type '%s', got unconvertible type '%s'", path,
                               typeName, sourceType(n.kind()))));
}

// Outside DocumentMode the message does not mention typeName; notMap below works the same way.
Error Decoder::notList(const std::string& path, const value::Value& v,
                       std::string_view typeName) const {
  if (opts_.DocumentMode) return mismatch(path, v, typeName);
  return located(path, v, Error(Sprintf("'%s' is not a slice", path)));
}

Error Decoder::notMap(const std::string& path, const value::Value& v,
                      std::string_view typeName) const {
  if (opts_.DocumentMode) return mismatch(path, v, typeName);
  return located(path, v,
                 Error(Sprintf("'%s' expected a map, got '%s'", path, sourceKind(v->kind()))));
}

Error Decoder::nullElement(const std::string& path, const value::Value& v) const {
  return located(path, v, Error(Sprintf("'%s' can not be null", path)));
}

// DocumentMode reports the cause as it stands; otherwise the path and the type are put in front of
// it.
Error Decoder::parseFailure(const std::string& path, const value::Value& v,
                            std::string_view typeName, const Error& cause) const {
  if (opts_.DocumentMode) return located(path, v, cause);
  return located(path, v, Errorf("cannot parse '%s' as %s: %w", path, typeName, cause));
}

Status Decoder::decodeBool(const std::string& path, const value::Value& v, bool& out) const {
  const value::Node& n = v.node();
  if (n.kind() == value::Kind::kBool) {
    out = n.Bool();
    return Ok();
  }
  if (opts_.DocumentMode && n.kind() == value::Kind::kString) {
    std::string_view t = n.Text();
    // Only these casings count, so "yEs" is a mismatch, and so is a string node holding "true".
    if (t == "y" || t == "Y" || t == "yes" || t == "Yes" || t == "YES" || t == "on" || t == "On" ||
        t == "ON") {
      out = true;
      return Ok();
    }
    if (t == "n" || t == "N" || t == "no" || t == "No" || t == "NO" || t == "off" || t == "Off" ||
        t == "OFF") {
      out = false;
      return Ok();
    }
  }
  if (!opts_.DocumentMode && opts_.WeaklyTypedInput && n.kind() == value::Kind::kInt) {
    IntText it = parseIntText(n.Text());
    if (it.ok || it.range) {
      // A number beyond 64 bits cannot be zero, so it is true without a usable magnitude. The sign
      // plays no part: -1 is true as well.
      out = it.range || it.magnitude != 0;
      return Ok();
    }
    if (auto x = n.AsUint64()) {
      out = *x != 0;
      return Ok();
    }
  }
  return Fail(mismatch(path, v, "bool"));
}

// Accepts a value only if it fits a signed integer of the given width, although out is always 64
// bits wide; a caller with a narrower target relies on bits being right.
Status Decoder::decodeInt(const std::string& path, const value::Value& v, int64_t& out, int bits,
                          std::string_view typeName) const {
  const value::Node& n = v.node();
  // 8 bits give 127 and -128. The width 64 is handled apart because 2^63 does not fit in an
  // int64_t.
  const int64_t maxV = bits >= 64 ? INT64_MAX : (int64_t(1) << (bits - 1)) - 1;
  const int64_t minV = bits >= 64 ? INT64_MIN : -(int64_t(1) << (bits - 1));
  // DocumentMode has no separate range message; a number that is too large is reported as a type
  // mismatch.
  auto outOfRange = [&]() {
    if (opts_.DocumentMode) return mismatch(path, v, typeName);
    return located(
        path, v,
        Error(Sprintf("cannot parse '%s' as int: parsing %q: value out of range", path, n.Text())));
  };
  switch (n.kind()) {
    case value::Kind::kInt: {
      auto x = n.AsInt64();
      if (!x || *x > maxV || *x < minV) return Fail(outOfRange());
      out = *x;
      return Ok();
    }
    case value::Kind::kFloat: {
      if (!opts_.DocumentMode && opts_.WeaklyTypedInput && fromJSON(v)) {
        // Works on the text because a double would lose digits: 9007199254740993.0 would come out
        // as 9007199254740992.
        auto ip = integralPartOf(n.Text());
        if (!ip) return Fail(mismatch(path, v, typeName));
        // Gets the size of minV without negating it directly, which would overflow at 64 bits. For
        // 8 bits it is -(-128 + 1) + 1 = 128.
        const uint64_t limit = ip->negative ? uint64_t(-(minV + 1)) + 1 : uint64_t(maxV);
        if (ip->overflow || ip->magnitude > limit) return Fail(outOfRange());
        // Subtracting from zero in unsigned arithmetic wraps, and the cast turns the result into
        // the negative number. This also works for 2^63, which has no positive int64_t.
        out = ip->negative ? static_cast<int64_t>(0 - ip->magnitude)
                           : static_cast<int64_t>(ip->magnitude);
        return Ok();
      }
      auto d = n.AsDouble();
      if (!d || !std::isfinite(*d)) return Fail(mismatch(path, v, typeName));
      if (opts_.DocumentMode) {
        // DocumentMode takes 3.0 but refuses 3.5. With WeaklyTypedInput 3.5 becomes 3 and -3.9
        // becomes -3; with neither, floats are refused.
        if (std::trunc(*d) != *d) return Fail(mismatch(path, v, typeName));
      } else if (!opts_.WeaklyTypedInput) {
        return Fail(mismatch(path, v, typeName));
      }
      double t = std::trunc(*d);
      // Against 2^(bits-1) itself: INT64_MAX as a double rounds up to it, and converting a
      // value that large back is undefined.
      const double bound = std::ldexp(1.0, bits >= 64 ? 63 : bits - 1);
      // The value is already truncated, so for 8 bits 127.9 passes as 127 and -128.9 as -128,
      // while 128 and -129 fail.
      if (t >= bound || t < -bound) return Fail(outOfRange());
      out = static_cast<int64_t>(t);
      return Ok();
    }
    case value::Kind::kString: {
      if (opts_.DocumentMode || !opts_.WeaklyTypedInput) break;
      IntText it = parseIntText(n.Text());
      // False for texts beyond 64 bits too, as ok is not set for them. They pass the syntax check
      // below and end as out of range.
      bool fits = it.ok && (it.negative ? it.magnitude <= uint64_t(-(minV + 1)) + 1
                                        : it.magnitude <= uint64_t(maxV));
      if (!it.ok && !it.range) {
        return Fail(located(path, v,
                            Error(Sprintf("cannot parse '%s' as int: parsing %q: invalid syntax",
                                          path, n.Text()))));
      }
      if (!fits) return Fail(outOfRange());
      out =
          it.negative ? static_cast<int64_t>(0 - it.magnitude) : static_cast<int64_t>(it.magnitude);
      return Ok();
    }
    default:
      break;
  }
  return Fail(mismatch(path, v, typeName));
}

Status Decoder::decodeUint(const std::string& path, const value::Value& v, uint64_t& out, int bits,
                           std::string_view typeName) const {
  const value::Node& n = v.node();
  // 8 bits give 255. The width 64 is handled apart because shifting a 64-bit value by 64 is
  // undefined.
  const uint64_t maxV = bits >= 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  auto outOfRange = [&]() {
    if (opts_.DocumentMode) return mismatch(path, v, typeName);
    return located(path, v,
                   Error(Sprintf("cannot parse '%s' as uint: parsing %q: value out of range", path,
                                 n.Text())));
  };
  auto negative = [&]() {
    if (opts_.DocumentMode) return mismatch(path, v, typeName);
    return located(path, v, Error(Sprintf("cannot parse '%s', %s overflows uint", path, n.Text())));
  };
  switch (n.kind()) {
    case value::Kind::kInt: {
      if (auto x = n.AsUint64()) {
        if (*x > maxV) return Fail(outOfRange());
        out = *x;
        return Ok();
      }
      // The unsigned reading failed, so the signed one decides which error fits: below zero, or
      // too large.
      if (auto s = n.AsInt64(); s && *s < 0) return Fail(negative());
      return Fail(outOfRange());
    }
    case value::Kind::kFloat: {
      if (!opts_.DocumentMode && opts_.WeaklyTypedInput && fromJSON(v)) {
        auto ip = integralPartOf(n.Text());
        if (!ip) return Fail(mismatch(path, v, typeName));
        // Only what remains after truncation counts: "-0.5" is accepted as 0 and "-1.5" is
        // refused. This precedes the range test so that a huge negative number is reported as
        // negative.
        if (ip->negative && (ip->overflow || ip->magnitude != 0)) return Fail(negative());
        if (ip->overflow || ip->magnitude > maxV) return Fail(outOfRange());
        out = ip->magnitude;
        return Ok();
      }
      auto d = n.AsDouble();
      if (!d || !std::isfinite(*d)) return Fail(mismatch(path, v, typeName));
      if (opts_.DocumentMode) {
        if (std::trunc(*d) != *d) return Fail(mismatch(path, v, typeName));
      } else if (!opts_.WeaklyTypedInput) {
        return Fail(mismatch(path, v, typeName));
      }
      double t = std::trunc(*d);
      // -0.5 truncates to negative zero, which is not below 0, so it is stored as 0.
      if (t < 0) return Fail(negative());
      // Against 2^bits itself (UINT64_MAX as a double rounds up to 2^64).
      if (t >= std::ldexp(1.0, bits >= 64 ? 64 : bits)) return Fail(outOfRange());
      out = static_cast<uint64_t>(t);
      return Ok();
    }
    case value::Kind::kString: {
      if (opts_.DocumentMode || !opts_.WeaklyTypedInput) break;
      IntText it = parseIntText(n.Text());
      if (!it.ok && !it.range) {
        return Fail(located(path, v,
                            Error(Sprintf("cannot parse '%s' as uint: parsing %q: invalid syntax",
                                          path, n.Text()))));
      }
      // "-0" passes as 0. A negative text beyond 64 bits has ok unset and is reported as out of
      // range instead.
      if (it.ok && it.negative && it.magnitude != 0) return Fail(negative());
      if (it.range || it.magnitude > maxV) return Fail(outOfRange());
      out = it.magnitude;
      return Ok();
    }
    default:
      break;
  }
  return Fail(mismatch(path, v, typeName));
}

// Integers are taken except in strict mode, where neither DocumentMode nor WeaklyTypedInput is
// set. Texts need WeaklyTypedInput outside DocumentMode. The result is a double whatever typeName
// says, as that only goes into messages.
Status Decoder::decodeFloat(const std::string& path, const value::Value& v, double& out,
                            std::string_view typeName) const {
  const value::Node& n = v.node();
  if (n.kind() == value::Kind::kFloat || n.kind() == value::Kind::kInt) {
    if (n.kind() == value::Kind::kInt && !opts_.DocumentMode && !opts_.WeaklyTypedInput)
      return Fail(mismatch(path, v, typeName));
    if (auto d = n.AsDouble()) {
      out = *d;
      return Ok();
    }
    // A second try for numbers that have no double reading of their own.
    if (auto u = n.AsUint64()) {
      out = static_cast<double>(*u);
      return Ok();
    }
  }
  if (n.kind() == value::Kind::kString && !opts_.DocumentMode && opts_.WeaklyTypedInput) {
    if (auto d = value::ParseDouble(n.Text())) {
      out = *d;
      return Ok();
    }
    return Fail(located(
        path, v,
        Error(Sprintf("cannot parse '%s' as float: parsing %q: invalid syntax", path, n.Text()))));
  }
  return Fail(mismatch(path, v, typeName));
}

Status Decoder::decodeString(const std::string& path, const value::Value& v,
                             std::string& out) const {
  const value::Node& n = v.node();
  // In DocumentMode a scalar of any kind gives its text, with no reformatting.
  if (n.kind() == value::Kind::kString || (opts_.DocumentMode && n.IsScalar())) {
    out.assign(n.Text());
    return Ok();
  }
  if (opts_.WeaklyTypedInput) {
    // A JSON number is its text as written (1.0 stays 1.0, a 23-digit number keeps its digits).
    if ((n.kind() == value::Kind::kInt || n.kind() == value::Kind::kFloat) && fromJSON(v)) {
      out.assign(n.Text());
      return Ok();
    }
    // Outside JSON the number is written anew in decimal, so its original spelling is not kept.
    // The unsigned try covers values above INT64_MAX. Bools have no branch here and end as a
    // mismatch.
    if (n.kind() == value::Kind::kInt) {
      if (auto x = n.AsInt64()) {
        out = std::to_string(*x);
        return Ok();
      }
      if (auto u = n.AsUint64()) {
        out = std::to_string(*u);
        return Ok();
      }
    }
    if (n.kind() == value::Kind::kFloat) {
      if (auto d = n.AsDouble()) {
        out = formatE(*d);
        return Ok();
      }
    }
  }
  return Fail(mismatch(path, v, "string"));
}

// Used where a text is the raw form of another type: a failure from decodeString is replaced so
// that the message names typeName and not "string".
Result<std::string> Decoder::textOf(const std::string& path, const value::Value& v,
                                    std::string_view typeName) const {
  std::string s;
  const value::Node& n = v.node();
  if (!n.IsScalar()) return Fail(mismatch(path, v, typeName));
  if (Status st = decodeString(path, v, s); !st) return Fail(mismatch(path, v, typeName));
  return s;
}

// Decodes the standard alphabet with required padding and refuses everything else, including line
// breaks. "TWE=" has the values 19, 22 and 4 and gives the bytes 77 and 97, "Ma". An empty text
// gives empty Bytes, not nullopt.
std::optional<Bytes> DecodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Also keeps the reads up to s[i + 3] in the loop within the text.
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int a = val(s[i]), b = val(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    bool last = i + 4 == s.size();
    char c3 = s[i + 2], c4 = s[i + 3];
    // Padding is accepted in the last group only; anywhere else '=' has no value and fails.
    if (last && c3 == '=' && c4 == '=') {
      // The low four bits of b belong to no byte and must be zero, so "TQ==" decodes but "TR=="
      // does not. This leaves a single valid text for given bytes.
      if (b & 0x0F) return std::nullopt;
      out.push_back(std::byte((a << 2) | (b >> 4)));
      break;
    }
    int c = val(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      // The same rule with three characters, where two bits are left over.
      if (c & 0x03) return std::nullopt;
      out.push_back(std::byte((a << 2) | (b >> 4)));
      out.push_back(std::byte(((b & 0x0F) << 4) | (c >> 2)));
      break;
    }
    int d = val(c4);
    if (d < 0) return std::nullopt;
    out.push_back(std::byte((a << 2) | (b >> 4)));
    out.push_back(std::byte(((b & 0x0F) << 4) | (c >> 2)));
    out.push_back(std::byte(((c & 0x03) << 6) | d));
  }
  return out;
}

// Takes only string nodes, in DocumentMode too. It decodes into a temporary first, so out keeps
// its old content when the text is bad.
Status Decoder::decodeBytes(const std::string& path, const value::Value& v, Bytes& out) const {
  const value::Node& n = v.node();
  if (n.kind() != value::Kind::kString) return Fail(mismatch(path, v, "[]uint8"));
  auto b = DecodeBase64(n.Text());
  if (!b) {
    Error cause("illegal base64 data");
    return Fail(located(path, v, Errorf("try decode '%s' by base64 error: %w", path, cause)));
  }
  out = std::move(*b);
  return Ok();
}

// These presets fill Options by position, so inserting or reordering its fields changes what they
// mean. They differ in the name and in the third value, which is true for proxy and inbound only.
Decoder ProxyDecoder() { return Decoder(Options{"proxy", true, true, false, false}); }
Decoder InboundDecoder() { return Decoder(Options{"inbound", true, true, false, false}); }
Decoder ProviderDecoder() { return Decoder(Options{"provider", true, false, false, false}); }
Decoder GroupDecoder() { return Decoder(Options{"group", true, false, false, false}); }

}  // namespace korvel::structure

namespace korvel::structure {

// The counterpart of DecodeBase64: three bytes are packed into 24 bits and written as four
// characters, with '=' filling up a short last group. The bytes 77 and 97 give "TWE=", and empty
// input gives an empty text.
std::string EncodeBase64(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n =
        (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | uint32_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // Zero, one or two bytes remain here. The unused low bits of n are zero, which is what
  // DecodeBase64 requires of the last character before the padding.
  if (i + 1 == bytes.size()) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace korvel::structure
