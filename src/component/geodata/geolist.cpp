/*
 * Reads site and IP lists directly from the protocol buffers wire format into plain structs,
 * without generated message classes. walkEntries steps through the top-level entries and gives
 * each one, bounded by its length, to an entry decoder. The list functions decode everything from
 * memory, while loadEntry either does that and picks one entry or streams the file and stops at
 * the wanted code. Both callers of walkEntries must first set a total byte limit on the stream,
 * because the length checks below rely on it.
 */
#include "component/geodata/geolist.hpp"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <cstring>

#include "common/file.hpp"
#include "common/format.hpp"

namespace korvel::geodata {

namespace {

using google::protobuf::io::CodedInputStream;

constexpr uint32_t kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5;
// A tag holds the field number above three bits of wire type: field 2 with kBytes is 2 << 3 | 2 =
// 18.
constexpr uint32_t tagOf(uint32_t field, uint32_t wire) { return field << 3 | wire; }

// Passes over a field the decoders do not know, so lists with additional fields still load. The
// low three bits of the tag tell how long the value is.
bool skipField(CodedInputStream& in, uint32_t tag) {
  switch (tag & 7) {
    case kVarint: {
      uint64_t v;
      return in.ReadVarint64(&v);
    }
    case kFixed64: {
      uint64_t v;
      return in.ReadLittleEndian64(&v);
    }
    case kBytes: {
      uint32_t n;
      // Skip takes an int, so a larger length would turn negative in the cast.
      return in.ReadVarint32(&n) && n <= INT_MAX && in.Skip(static_cast<int>(n));
    }
    case kFixed32: {
      uint32_t v;
      return in.ReadLittleEndian32(&v);
    }
    default:
      return false;  // groups are not used by these files
  }
}

// Compares the length with what the whole input can still hold before the string is read, so a
// damaged length cannot ask for a huge buffer.
bool readBytes(CodedInputStream& in, std::string* out) {
  uint32_t n;
  if (!in.ReadVarint32(&n) || n > static_cast<uint32_t>(in.BytesUntilTotalBytesLimit())) {
    return false;
  }
  return in.ReadString(out, static_cast<int>(n));
}

// Runs f(in) inside a length-delimited field; false when the length or f fails or f does not
// consume the whole field.
template <typename F>
bool nested(CodedInputStream& in, F&& f) {
  uint32_t n;
  if (!in.ReadVarint32(&n) || n > static_cast<uint32_t>(in.BytesUntilTotalBytesLimit())) {
    return false;
  }
  // Inside this limit ReadTag returns 0 at the end of the field, which is what ends the decoders'
  // loops.
  auto limit = in.PushLimit(static_cast<int>(n));
  // ReadTag also returns 0 for a zero or unreadable tag; bytes left over here tell that case from
  // a proper end.
  bool ok = f(in) && in.BytesUntilLimit() == 0;
  // Restores the enclosing limit on failure as well, before the result is returned.
  in.PopLimit(limit);
  return ok;
}

// Folds ASCII letters only, by adding 32 ('C' 67 becomes 'c' 99); other bytes must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Fields may come in any order, and a repeated one overwrites the earlier value. The end of the
// field is checked by nested, not here.
bool decodeAttribute(CodedInputStream& in, Attribute& a) {
  while (uint32_t tag = in.ReadTag()) {
    bool ok;
    if (tag == tagOf(1, kBytes)) {
      ok = readBytes(in, &a.Key);
    } else if (tag == tagOf(2, kVarint)) {
      uint64_t v;
      ok = in.ReadVarint64(&v);
      a.BoolValue = v != 0;
    } else if (tag == tagOf(3, kVarint)) {
      uint64_t v;
      ok = in.ReadVarint64(&v);
      // Negative numbers travel as large unsigned varints; the cast brings the sign back.
      a.IntValue = static_cast<int64_t>(v);
    } else {
      ok = skipField(in, tag);
    }
    if (!ok) return false;
  }
  return true;
}

bool decodeDomain(CodedInputStream& in, SiteDomain& d) {
  while (uint32_t tag = in.ReadTag()) {
    bool ok;
    if (tag == tagOf(1, kVarint)) {
      uint64_t v;
      ok = in.ReadVarint64(&v);
      // Clamped because a plain cast would wrap: 256 would become 0 and pass for another type,
      // while 255 stays out of the way.
      d.Type = static_cast<uint8_t>(v > 255 ? 255 : v);
    } else if (tag == tagOf(2, kBytes)) {
      ok = readBytes(in, &d.Value);
    } else if (tag == tagOf(3, kBytes)) {
      ok = nested(in, [&](CodedInputStream& s) {
        // The element is added before it is decoded, so a failure leaves a partial one behind; the
        // caller then discards the whole entry.
        return decodeAttribute(s, d.Attributes.emplace_back());
      });
    } else {
      ok = skipField(in, tag);
    }
    if (!ok) return false;
  }
  return true;
}

// Takes the address bytes and prefix length as they are. A five-byte address or a /33 for IPv4
// passes here and is refused when the matcher is built.
bool decodeCIDR(CodedInputStream& in, CIDR& c) {
  while (uint32_t tag = in.ReadTag()) {
    bool ok;
    if (tag == tagOf(1, kBytes)) {
      ok = readBytes(in, &c.IP);
    } else if (tag == tagOf(2, kVarint)) {
      uint32_t v;
      ok = in.ReadVarint32(&v);
      c.Prefix = v;
    } else {
      ok = skipField(in, tag);
    }
    if (!ok) return false;
  }
  return true;
}

// One entry; with a wanted code, stops decoding (skipping the rest) as soon as the entry's
// code shows it is another one. `matched` tells whether it was the wanted entry.
bool decodeSiteEntry(CodedInputStream& in, SiteEntry& e, std::string_view want, bool& matched) {
  bool known = false;
  while (uint32_t tag = in.ReadTag()) {
    bool ok;
    if (tag == tagOf(1, kBytes)) {
      ok = readBytes(in, &e.CountryCode);
      known = true;
      if (ok && !want.empty() && !equalFold(e.CountryCode, want)) {
        matched = false;
        // Consumes the rest of the entry, because nested treats unread bytes as a failure. This
        // relies on the limit nested has pushed.
        return in.Skip(in.BytesUntilLimit());
      }
    } else if (tag == tagOf(2, kBytes)) {
      ok = nested(in, [&](CodedInputStream& s) { return decodeDomain(s, e.Domains.emplace_back()); });
    } else {
      ok = skipField(in, tag);
    }
    if (!ok) return false;
  }
  // An entry that never stated a code cannot be the wanted one; with no wanted code, every entry
  // matches.
  matched = want.empty() || (known && equalFold(e.CountryCode, want));
  return true;
}

// Follows decodeSiteEntry step for step, including the early skip, with address ranges in place of
// domains and the reverse flag in addition.
bool decodeIPEntry(CodedInputStream& in, IPEntry& e, std::string_view want, bool& matched) {
  bool known = false;
  while (uint32_t tag = in.ReadTag()) {
    bool ok;
    if (tag == tagOf(1, kBytes)) {
      ok = readBytes(in, &e.CountryCode);
      known = true;
      if (ok && !want.empty() && !equalFold(e.CountryCode, want)) {
        matched = false;
        return in.Skip(in.BytesUntilLimit());
      }
    } else if (tag == tagOf(2, kBytes)) {
      ok = nested(in, [&](CodedInputStream& s) { return decodeCIDR(s, e.Cidrs.emplace_back()); });
    } else if (tag == tagOf(3, kVarint)) {
      uint64_t v;
      ok = in.ReadVarint64(&v);
      e.ReverseMatch = v != 0;
    } else {
      ok = skipField(in, tag);
    }
    if (!ok) return false;
  }
  matched = want.empty() || (known && equalFold(e.CountryCode, want));
  return true;
}

const Error kErrDecode{"malformed protocol buffers data"};

// Walks the top-level entries; visit(in) decodes one (inside its limit) and returns
// 1 to stop with it, 0 to go on, -1 on a decode failure.
template <typename Visit>
Status walkEntries(CodedInputStream& in, Visit&& visit) {
  while (uint32_t tag = in.ReadTag()) {
    // Anything but field 1 with a length is not an entry and is passed over.
    if (tag != tagOf(1, kBytes)) {
      if (!skipField(in, tag)) return Fail(kErrDecode);
      continue;
    }
    // Kept outside the lambda because nested reports only success or failure, and "stop here" has
    // to be told from "go on".
    int verdict = 0;
    if (!nested(in, [&](CodedInputStream& s) {
          verdict = visit(s);
          return verdict >= 0;
        })) {
      return Fail(kErrDecode);
    }
    // Returns without reading further, so damage behind the wanted entry is not noticed.
    if (verdict > 0) return Ok();
  }
  // The loop also ends on a zero or broken tag; only a real end of the input counts as success.
  if (!in.ConsumedEntireMessage()) return Fail(kErrDecode);
  return Ok();
}

// Decodes every entry in file order, passing an empty wanted code so that none is skipped. One bad
// entry fails the whole list.
template <typename Entry, typename Decode>
Result<std::vector<Entry>> decodeAll(std::string_view bytes, Decode decode) {
  // The stream counts bytes in int, and the limit below needs room for one more.
  if (bytes.size() >= static_cast<size_t>(INT_MAX)) return Fail(kErrDecode);
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  // One past the end, so that reaching the end is the message's end and not its limit.
  in.SetTotalBytesLimit(static_cast<int>(std::min<size_t>(bytes.size() + 1, INT_MAX)));
  std::vector<Entry> out;
  auto st = walkEntries(in, [&](CodedInputStream& s) {
    bool matched = false;
    return decode(s, out.emplace_back(), std::string_view(), matched) ? 0 : -1;
  });
  if (!st) return Fail(st.error());
  return out;
}

// An open file for the memory-conservative loader.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Finds one entry by code, in one of two ways. "standard" reads and decodes the complete file,
// then searches it; "memconservative" streams the file and holds one entry at a time. In both the
// first entry with the code wins. notFound is a format string that takes the code.
template <typename Entry, typename Decode>
Result<Entry> loadEntry(const std::string& path, std::string_view code, std::string_view loader,
                        Decode decode, Result<std::vector<Entry>> (*decodeFile)(std::string_view),
                        const char* notFound) {
  if (loader == "standard") {
    auto bytes = ReadFile(path);
    if (!bytes) return Fail(Errorf("failed to open file: %s, base error: %s", path, bytes.error()));
    auto all = decodeFile(*bytes);
    if (!all) return Fail(Errorf("failed to decode geodata file: %s, base error: %s", path, all.error()));
    for (auto& e : *all) {
      if (equalFold(e.CountryCode, code)) return std::move(e);
    }
    return Fail(Errorf(notFound, code));
  }
  if (loader != "memconservative") return Fail(Errorf("unable to locate GeoData loader %s", loader));
  // Declared before the streams that read from it, so it is destroyed after them; the descriptor
  // is closed on every return.
  File f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    return Fail(Errorf("failed to open file: %s, base error: %s", path, ErrnoText(errno)));
  }
  // A directory can be opened for reading too, and the size used below means something only for a
  // regular file.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("failed to open file: %s, base error: %s", path, "not a regular file"));
  }
  if (st.st_size >= INT_MAX) {
    return Fail(Errorf("failed to decode geodata file: %s, base error: %s", path, "file too large"));
  }
  google::protobuf::io::FileInputStream fis(f.fd);
  CodedInputStream in(&fis);
  // Lengths in the file are checked against what the file holds before anything is reserved.
  in.SetTotalBytesLimit(static_cast<int>(st.st_size + 1));
  std::optional<Entry> found;
  auto walked = walkEntries(in, [&](CodedInputStream& s) {
    // A fresh entry for each visit, so the memory of one that does not match is released before
    // the next is read.
    Entry e;
    bool matched = false;
    if (!decode(s, e, code, matched)) return -1;
    if (!matched) return 0;
    found = std::move(e);
    return 1;
  });
  // A failed read looks like the end of the data to the decoder, so the walk may seem complete;
  // the stream's own error is therefore checked as well, and preferred in the message.
  if (!walked || fis.GetErrno() != 0) {
    std::string why = fis.GetErrno() != 0 ? ErrnoText(fis.GetErrno()) : walked.error().Text();
    return Fail(Errorf("failed to decode geodata file: %s, base error: %s", path, why));
  }
  if (!found) return Fail(Errorf(notFound, code));
  return std::move(*found);
}

}  // namespace

// Codes keep the case they have in the file, and entries with equal codes are not merged.
Result<std::vector<SiteEntry>> DecodeSiteList(std::string_view bytes) {
  return decodeAll<SiteEntry>(bytes, decodeSiteEntry);
}

Result<std::vector<IPEntry>> DecodeIPList(std::string_view bytes) {
  return decodeAll<IPEntry>(bytes, decodeIPEntry);
}

// The code is matched ignoring ASCII case, so "cn" finds an entry written "CN", and the entry
// returned keeps the file's spelling.
Result<SiteEntry> LoadSiteEntry(const std::string& path, std::string_view code,
                                std::string_view loader) {
  return loadEntry<SiteEntry>(path, code, loader, decodeSiteEntry, DecodeSiteList,
                              "list %s not found");
}

// Differs from LoadSiteEntry in the decoder and in the wording for a missing code, which speaks of
// a country instead of a list.
Result<IPEntry> LoadIPEntry(const std::string& path, std::string_view code,
                            std::string_view loader) {
  return loadEntry<IPEntry>(path, code, loader, decodeIPEntry, DecodeIPList,
                            "country %s not found");
}

}  // namespace korvel::geodata
