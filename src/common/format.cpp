/*
 * Renders printf-style messages from arguments already packed as Arg values. Format walks the text
 * once, reads flags, width, precision and verb after each percent sign, and takes the next
 * argument in order. The verb's text is built first and then padded. Mistakes in the format or
 * arguments don't fail the call; they show up in the output as %! markers. Duration and Quote
 * supply the text for time spans and escaped strings.
 */
#include "common/format.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace korvel {

namespace {

void appendFraction(std::string& out, uint64_t value, int digits) {
  // value holds `digits` fractional digits; print without trailing zeros.
  std::string frac(digits, '0');
  // Filled from the right so leading zeros survive: value 50 with 3 digits gives 050, which is
  // then trimmed to .05.
  for (int i = digits - 1; i >= 0; --i) {
    frac[i] = char('0' + value % 10);
    value /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
}

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& rune) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length. A continuation byte or a lead byte of 0xf8 and above
  // gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    rune = c;
    return 1;
  }
  // Keeps the lead byte's payload bits: the mask is 0x1f for length 2, 0x0f for 3 and 0x07 for 4.
  rune = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return 0;
    rune = (rune << 6) | (cc & 0x3f);
  }
  static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past the Unicode range. The bytes c0 80 decode
  // to 0, below the minimum 0x80 for two bytes, so they are invalid.
  if (rune < kMin[len] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

// Width counts bytes, not characters, and a body that is already wide enough is never cut.
void pad(std::string& out, std::string body, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(body.size()) >= width) {
    out += body;
    return;
  }
  size_t fill = width - body.size();
  if (left) {
    out += body;
    out.append(fill, ' ');
  } else if (zero) {
    // Zeros go after the sign: -5 at width 5 becomes -0005.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string hexOf(std::string_view s, bool upper) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string scalarText(const fmtdetail::Arg& a) {
  using fmtdetail::Arg;
  switch (a.kind) {
    case Arg::kNil: return "<nil>";
    case Arg::kBool: return a.b ? "true" : "false";
    case Arg::kInt: return std::to_string(a.i);
    case Arg::kUint: return std::to_string(a.u);
    case Arg::kDouble: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    // Strings, errors and lists already carry their rendered text in s.
    default: return a.s;
  }
}

}  // namespace

std::string Duration::String() const {
  if (ns == 0) return "0s";
  std::string out;
  // Adding 1 before negating avoids overflow for the smallest int64_t. For -1500 this is 1499 + 1
  // = 1500.
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  if (ns < 0) out += '-';
  // The largest unit that fits is chosen: 1234567 ns falls in the millisecond branch and gives 1
  // plus .234567.
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out += std::to_string(u / 1000);
    appendFraction(out, u % 1000, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    out += std::to_string(u / 1000000);
    appendFraction(out, u % 1000000, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000, frac = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h) out += std::to_string(h) + "h";
    // Minutes are kept once there are hours, even when zero, so 3600 seconds print as 1h0m0s.
    if (h || m) out += std::to_string(m) + "m";
    out += std::to_string(s);
    appendFraction(out, frac, 9);
    out += "s";
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t len = decodeRune(s, i, rune);
    // Only one byte is skipped after a bad sequence, so decoding can pick up again at the next
    // byte.
    if (len == 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune < 0x20 || rune == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\x%02x", rune);
          out += buf;
        } else if ((rune >= 0x80 && rune < 0xa0) || rune == 0xad || rune == 0xfeff ||
                   (rune >= 0x2028 && rune <= 0x2029)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", rune);
          out += buf;
        } else {
          // Other characters are copied as their original bytes, not encoded again.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace fmtdetail {

std::string Format(std::string_view f, const Arg* args, size_t count,
                   std::vector<Error>* causes) {
  std::string out;
  out.reserve(f.size() + 16 * count);
  // Index of the next unused argument. After the loop it also tells whether any were left over.
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false, plus = false, sharp = false, space = false;
    // Flags may come in any order. A leading 0 is taken here, so %05d sets zero and then reads
    // width 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') left = true;
      else if (fl == '0') zero = true;
      else if (fl == '+') plus = true;
      else if (fl == '#') sharp = true;
      else if (fl == ' ') space = true;
      else break;
    }
    // A precision of -1 means none was given; a dot without digits means 0.
    int width = 0, prec = -1;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') width = width * 10 + (f[i++] - '0');
    if (i < f.size() && f[i] == '.') {
      ++i;
      prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') prec = prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // A literal percent sign uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    std::string body;
    bool bad = false;
    switch (verb) {
      case 'v':
      case 's':
      case 'w':
        // Sprintf passes no causes, so there %w only prints the text. Errorf gets a copy of each
        // error in argument order.
        if (verb == 'w' && causes && a.kind == Arg::kError) causes->push_back(*a.err);
        if (verb == 'v' && plus && a.kind == Arg::kInt && a.i >= 0) body = "+";
        body += scalarText(a);
        // Precision cuts strings and errors to that many bytes: %.2s with abc gives ab. Other
        // kinds ignore it here.
        if (prec >= 0 && (a.kind == Arg::kString || a.kind == Arg::kError) &&
            body.size() > size_t(prec)) {
          body.resize(prec);
        }
        break;
      case 'q':
        if (a.kind == Arg::kString || a.kind == Arg::kError) body = Quote(a.s);
        else if (a.kind == Arg::kInt || a.kind == Arg::kUint) {
          // An integer is treated as a code point and encoded as UTF-8 before quoting, so 'x'
          // arrives as 120 and is printed as 'x'.
          uint32_t r = a.kind == Arg::kInt ? uint32_t(a.i) : uint32_t(a.u);
          std::string one;
          if (r < 0x80) one = char(r);
          else if (r < 0x800) { one += char(0xc0 | (r >> 6)); one += char(0x80 | (r & 0x3f)); }
          else { one += char(0xe0 | (r >> 12)); one += char(0x80 | ((r >> 6) & 0x3f)); one += char(0x80 | (r & 0x3f)); }
          body = Quote(one);
          // Quote puts double quotes at both ends; they are swapped for single ones.
          body.front() = body.back() = '\'';
        } else bad = true;
        break;
      case 'd':
        // The plus flag wins over the space flag, and neither changes a negative number.
        if (a.kind == Arg::kInt) body = (plus && a.i >= 0 ? "+" : space && a.i >= 0 ? " " : "") + std::to_string(a.i);
        else if (a.kind == Arg::kUint) body = (plus ? "+" : "") + std::to_string(a.u);
        else if (a.kind == Arg::kBool) bad = true;
        else if (a.kind == Arg::kList) body = a.s;
        else bad = true;
        break;
      case 'x':
      case 'X': {
        bool upper = verb == 'X';
        char buf[32];
        if (a.kind == Arg::kInt) {
          // Negative numbers print as a sign and magnitude, so -255 gives -ff and not its two's
          // complement form.
          uint64_t mag = a.i < 0 ? uint64_t(-(a.i + 1)) + 1 : uint64_t(a.i);
          std::snprintf(buf, sizeof buf, upper ? "%" PRIX64 : "%" PRIx64, mag);
          body = std::string(a.i < 0 ? "-" : "") + (sharp ? (upper ? "0X" : "0x") : "") + buf;
        } else if (a.kind == Arg::kUint) {
          std::snprintf(buf, sizeof buf, upper ? "%" PRIX64 : "%" PRIx64, a.u);
          body = std::string(sharp ? (upper ? "0X" : "0x") : "") + buf;
        } else if (a.kind == Arg::kString || a.kind == Arg::kError) {
          body = hexOf(a.s, upper);
        } else bad = true;
        break;
      }
      case 't':
        if (a.kind == Arg::kBool) body = a.b ? "true" : "false";
        else bad = true;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        double v = a.kind == Arg::kDouble ? a.d
                   : a.kind == Arg::kInt  ? double(a.i)
                   : a.kind == Arg::kUint ? double(a.u)
                                          : NAN;
        // Integers are not converted: %f with the int 1 gives %!f(int=1).
        if (a.kind != Arg::kDouble) {
          bad = true;
          break;
        }
        char spec[16];
        // Builds the format for snprintf: precision 2 with verb f gives %.2f, and without a
        // precision it is 6.
        std::snprintf(spec, sizeof spec, "%%%s.%d%c", plus ? "+" : "", prec < 0 ? 6 : prec,
                      verb == 'F' ? 'f' : verb);
        if (verb == 'g' && prec < 0) std::snprintf(spec, sizeof spec, "%%%sg", plus ? "+" : "");
        char buf[512];
        std::snprintf(buf, sizeof buf, spec, v);
        body = buf;
        break;
      }
      default:
        bad = true;
    }
    // A mismatched argument is still consumed, and its marker skips padding. A nil has no type
    // name, so it prints alone.
    if (bad) {
      out += "%!";
      out += verb;
      out += '(';
      if (a.kind == Arg::kNil) out += "<nil>";
      else {
        out += a.type;
        out += '=';
        out += scalarText(a);
      }
      out += ')';
      continue;
    }
    // Left alignment cancels zero fill, since zeros after a number would change its value.
    pad(out, std::move(body), width, left, zero && !left);
  }
  // Leftover arguments are listed at the end: "a %s" with "b", 2 and true gives a b%!(EXTRA int=2,
  // bool=true).
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += args[k].kind == Arg::kNil ? "<nil>" : std::string(args[k].type) + "=" + scalarText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace korvel
