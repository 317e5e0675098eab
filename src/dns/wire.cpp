/*
 * Checks, reads and writes DNS messages directly as bytes, with no decoded message object in
 * between. A client query goes through ReadQuery, whose WireQuery offsets then drive the key, the
 * name text and both reply writers, so those must get the same bytes it was read from. On the
 * cache side, PackAnswer packs a message once and IndexAnswer records where its TTLs lie;
 * WriteCachedReply later copies the bytes and patches the copy. The readers compare offsets with
 * the message size before they load a field, and use 0 as the failure offset, since the header
 * puts real ones at 12 or more.
 */
#include "dns/wire.hpp"

#include "dns/ldns.hpp"

#include <algorithm>
#include <cstring>

#include "dns/msg.hpp"

namespace korvel::dns {

namespace {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The first three bytes are widened before shifting: a plain uint8_t would promote to int, and a
// top byte of 0x80 or more would shift into its sign bit. Like get16, it checks no bounds, so the
// caller must.
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Length of an uncompressed name at off (root label included), or 0 when it is malformed,
// compressed or longer than 255 bytes.
size_t plainNameLen(std::span<const uint8_t> msg, size_t off) {
  size_t p = off;
  // For the bytes 1 a 2 b c 0, p moves by 2 and then 3, finds the zero length and gives 6. Running
  // off the end without a zero length is malformed.
  while (p < msg.size()) {
    uint8_t len = msg[p];
    if (len == 0) {
      size_t total = p + 1 - off;
      return total <= 255 ? total : 0;
    }
    // Lengths above 63 have one of the top two bits set, so this turns away compression pointers
    // as well as the reserved label forms.
    if (len > 63) return 0;
    p += 1 + len;
    if (p - off > 255) return 0;
  }
  return 0;
}

// Skips a possibly compressed name; the offset after it, or 0 when malformed.
size_t skipName(std::span<const uint8_t> msg, size_t off) {
  size_t p = off;
  size_t seen = 0;
  while (p < msg.size()) {
    uint8_t len = msg[p];
    if (len == 0) return p + 1;
    // A pointer ends the name as written, so the two bytes are stepped over and the target is not
    // looked at. Checking the target is the work of walkName.
    if ((len & 0xC0) == 0xC0) return p + 2 <= msg.size() ? p + 2 : 0;
    if (len > 63) return 0;
    p += 1 + len;
    seen += 1 + len;
    if (seen > 255) return 0;
  }
  return 0;
}

// Walks a possibly compressed name: pointers must point backwards (so they cannot loop), the
// name must end and stay within 255 bytes once expanded. The offset after the name as it is
// written, or 0.
size_t walkName(std::span<const uint8_t> msg, size_t off) {
  size_t p = off, end = 0, expanded = 0;
  // Labels and pointers share the 128 steps. That is just enough for the longest uncompressed
  // name: 127 one-byte labels and the root make 255 bytes.
  for (int hops = 0; hops < 128; ++hops) {
    if (p >= msg.size()) return 0;
    uint8_t len = msg[p];
    if ((len & 0xC0) == 0xC0) {
      if (p + 2 > msg.size()) return 0;
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg[p + 1];
      // Only the first pointer fixes where the name ends in the record; later ones are met
      // elsewhere in the message and must not move it.
      if (end == 0) end = p + 2;
      if (target >= p) return 0;
      p = target;
      continue;
    }
    if (len > 63) return 0;
    expanded += 1 + len;
    if (expanded > 255) return 0;
    if (len == 0) return end ? end : p + 1;
    p += 1 + len;
  }
  return 0;
}

// A well-formed option list: code, length, data, exactly filling the bytes.
bool optionsWellFormed(std::span<const uint8_t> d) {
  size_t i = 0;
  while (i < d.size()) {
    // Each option needs its four bytes of code and length, even with no data. An empty list
    // passes.
    if (i + 4 > d.size()) return false;
    size_t len = get16(&d[i + 2]);
    i += 4 + len;
    if (i > d.size()) return false;
  }
  return true;
}

bool plainLabelByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '*';
}

}  // namespace

bool WellFormed(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderSize) return false;
  const uint8_t* h = msg.data();
  size_t p = kHeaderSize;
  for (uint16_t i = 0, n = get16(h + 4); i < n; ++i) {
    p = walkName(msg, p);
    if (p == 0 || p + 4 > msg.size()) return false;
    p += 4;
  }
  // Records are numbered through all three sections: with 2 answers and 1 authority record, the
  // additional section starts at index 3. The sums are 32-bit because three 16-bit counts can
  // exceed 65535.
  uint32_t additionalFrom = uint32_t{get16(h + 6)} + get16(h + 8);
  uint32_t records = additionalFrom + get16(h + 10);
  int opts = 0;
  for (uint32_t i = 0; i < records; ++i) {
    p = walkName(msg, p);
    // Ten fixed bytes follow the owner name: type, class, TTL and data length, at offsets 0, 2, 4
    // and 8.
    if (p == 0 || p + 10 > msg.size()) return false;
    uint16_t type = get16(&msg[p]);
    // One OPT record at most, and TSIG only as the very last record (RFC 6891, 8945); the
    // codec keeps both apart from the sections and loses the first of two.
    if (type == kTypeOPT && i >= additionalFrom && ++opts > 1) return false;
    if (type == 250 && i + 1 != records) return false;
    size_t rdlen = get16(&msg[p + 8]);
    // Addresses of the wrong size: the codec would read part of them as another record.
    if ((type == kTypeA && rdlen != 4) || (type == kTypeAAAA && rdlen != 16)) return false;
    p += 10 + rdlen;
    if (p > msg.size()) return false;
  }
  return true;
}

bool QueryShape(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderSize) return false;
  const uint8_t* h = msg.data();
  // The counts are tested first, so a wrong shape is refused before any name is walked.
  return get16(h + 6) == 0 && get16(h + 8) == 0 && get16(h + 10) <= 2 && WellFormed(msg);
}

bool ReadQuery(std::span<const uint8_t> msg, WireQuery& out) {
  // The smallest question takes 5 bytes: a root name of one byte, then type and class. Fields of
  // out are filled along the way, so they mean something only when the result is true.
  if (msg.size() < kHeaderSize + 5) return false;
  const uint8_t* h = msg.data();
  out.Id = get16(h);
  out.Flags = get16(h + 2);
  if (out.Flags & kFlagQR) return false;
  if (get16(h + 4) != 1 || get16(h + 6) != 0 || get16(h + 8) != 0) return false;
  uint16_t ar = get16(h + 10);
  if (ar > 1) return false;
  size_t nameLen = plainNameLen(msg, kHeaderSize);
  if (nameLen == 0) return false;
  size_t p = kHeaderSize + nameLen;
  if (p + 4 > msg.size()) return false;
  out.NameLen = nameLen;
  out.QType = get16(&msg[p]);
  out.QClass = get16(&msg[p + 2]);
  p += 4;
  out.QuestionEnd = p;
  out.HasOPT = false;
  out.UDPSize = 0;
  out.OptOffset = out.OptLen = 0;
  if (ar == 0) return p == msg.size();
  // One OPT record: root owner, type 41, class = UDP size, TTL = extended code and flags.
  if (p + 11 > msg.size() || msg[p] != 0 || get16(&msg[p + 1]) != kTypeOPT) return false;
  size_t rdlen = get16(&msg[p + 9]);
  // Equality, not a bound: trailing bytes or a second record refuse the query.
  if (p + 11 + rdlen != msg.size()) return false;
  if (!optionsWellFormed(msg.subspan(p + 11, rdlen))) return false;
  out.HasOPT = true;
  out.UDPSize = get16(&msg[p + 3]);
  out.OptOffset = p;
  out.OptLen = 11 + rdlen;
  return true;
}

std::string WireQuestionKey(std::span<const uint8_t> msg, const WireQuery& q) {
  return QuestionKey(msg.subspan(kHeaderSize, q.NameLen), q.QType, q.QClass);
}

bool WireNameText(std::span<const uint8_t> msg, const WireQuery& q, std::string& out) {
  out.clear();
  size_t p = kHeaderSize;
  // Stops before the root label's zero byte. A query for the root itself has NameLen 1, so the
  // loop does not run and out stays empty with a true result.
  size_t end = kHeaderSize + q.NameLen - 1;
  while (p < end) {
    uint8_t len = msg[p];
    if (!out.empty()) out.push_back('.');
    for (size_t i = 1; i <= len; ++i) {
      uint8_t c = msg[p + i];
      if (!plainLabelByte(c)) return false;
      out.push_back(static_cast<char>(c));
    }
    p += 1 + len;
  }
  return true;
}

bool IndexAnswer(PackedAnswer& a) {
  std::span<const uint8_t> msg(a.Wire);
  if (msg.size() < kHeaderSize) return false;
  a.TTLs.clear();
  a.IPs.clear();
  a.IPSlots.clear();
  a.SectionMin = {0, 0, 0};
  a.Rcode = static_cast<uint8_t>(get16(&msg[2]) & 0x0f);
  uint16_t qd = get16(&msg[4]);
  uint16_t counts[3] = {get16(&msg[6]), get16(&msg[8]), get16(&msg[10])};
  size_t p = kHeaderSize;
  a.QuestionEnd = 0;
  for (uint16_t i = 0; i < qd; ++i) {
    p = skipName(msg, p);
    if (p == 0 || p + 4 > msg.size()) return false;
    p += 4;
    if (i == 0) a.QuestionEnd = p;
  }
  for (uint8_t s = 0; s < 3; ++s) {
    bool first = true;
    for (uint16_t i = 0; i < counts[s]; ++i) {
      p = skipName(msg, p);
      if (p == 0 || p + 10 > msg.size()) return false;
      uint16_t type = get16(&msg[p]);
      uint32_t ttl = get32(&msg[p + 4]);
      size_t rdlen = get16(&msg[p + 8]);
      if (p + 10 + rdlen > msg.size()) return false;
      // In an OPT record the TTL field holds the extended code and flags, so it must not be
      // counted down or lower the section minimum.
      if (type != kTypeOPT) {
        a.TTLs.push_back({static_cast<uint32_t>(p + 4), ttl, s});
        // The flag is needed because 0 is also a real TTL and cannot stand for "none yet".
        if (first || ttl < a.SectionMin[s]) a.SectionMin[s] = ttl;
        first = false;
      }
      if (s == 0 && ((type == kTypeA && rdlen == 4) || (type == kTypeAAAA && rdlen == 16))) {
        a.IPs.push_back(IpAddr::FromBytes(msg.subspan(p + 10, rdlen)).Unmap());
        // A and AAAA records have just had their slot added above, so the last entry is this
        // record's own.
        a.IPSlots.push_back(static_cast<uint32_t>(a.TTLs.size() - 1));
      }
      p += 10 + rdlen;
    }
  }
  return p == msg.size();
}

Result<PackedAnswerPtr> PackAnswer(const ldns_pkt& m) {
  auto wire = Pack(m);
  if (!wire) return Fail(wire.error());
  auto a = std::make_shared<PackedAnswer>();
  a->Wire = std::move(*wire);
  // The id belongs to each client's query; WriteCachedReply fills it in.
  put16(a->Wire.data(), 0);
  // What cannot be read back is not kept (a record of a type the codec moves elsewhere).
  if (!WellFormed(a->Wire) || !IndexAnswer(*a)) {
    return Fail(Error("pack dns message: malformed result"));
  }
  return PackedAnswerPtr(std::move(a));
}

void WriteTTLs(const PackedAnswer& a, uint8_t* out, int64_t remaining, bool expired) {
  for (const auto& t : a.TTLs) {
    uint32_t ttl = 1;
    if (!expired) {
      // With a section minimum of 60 and 45 seconds remaining, drop is 15: a TTL of 60 becomes 45
      // and one of 300 becomes 285. Signed 64-bit values let the differences go below zero before
      // they are limited.
      int64_t drop = int64_t{a.SectionMin[t.Section]} - remaining;
      if (drop < 0) drop = 0;
      int64_t v = int64_t{t.TTL} - drop;
      // The inner max keeps the upper limit at 1 for a stored TTL of 0; clamp requires that the
      // limits are not reversed.
      ttl = static_cast<uint32_t>(std::clamp<int64_t>(v, 1, std::max<int64_t>(t.TTL, 1)));
    }
    put32(out + t.Offset, ttl);
  }
}

size_t WriteCachedReply(const PackedAnswer& a, std::span<const uint8_t> query, const WireQuery& q,
                        int64_t remaining, bool expired, uint8_t* out, size_t cap) {
  size_t n = a.Wire.size();
  // Equal question ends keep the TTL offsets and any compression pointers valid after the question
  // is overwritten. An answer without a question has 0 here and never matches. Equal length does
  // not prove equal names: the caller must pass the answer that belongs to this question.
  if (n > cap || a.QuestionEnd != q.QuestionEnd) return 0;
  std::memcpy(out, a.Wire.data(), n);
  // The question as the client wrote it (same length: names differ only in letter case).
  std::memcpy(out + kHeaderSize, query.data() + kHeaderSize, q.QuestionEnd - kHeaderSize);
  put16(out + 4, 1);
  uint16_t aflags = get16(a.Wire.data() + 2);
  uint16_t flags = kFlagQR | (q.Flags & (kOpcodeMask | kFlagRD | kFlagCD)) | kFlagAA |
                   (aflags & (kFlagTC | kFlagRA | kFlagAD | 0x000f));
  put16(out, q.Id);
  put16(out + 2, flags);
  // Patches the copy in out; a.Wire is shared between threads and stays unchanged.
  WriteTTLs(a, out, remaining, expired);
  return n;
}

size_t WriteLocalReply(std::span<const uint8_t> query, const WireQuery& q, const IpAddr& ip,
                       uint32_t ttl, uint8_t* out, size_t cap) {
  IpAddr u = ip.Unmap();
  size_t rdlen = !u.IsValid() ? 0 : u.Is4() ? 4 : 16;
  // The 12 bytes are a 2-byte name pointer and the 10 fixed bytes. For example.com without EDNS,
  // the question ends at 29 and an IPv4 answer adds 16, so n is 45.
  size_t answerLen = u.IsValid() ? 12 + rdlen : 0;
  size_t n = q.QuestionEnd + answerLen + (q.HasOPT ? q.OptLen : 0);
  if (n > cap) return 0;
  // This also brings over the query's id; the other header words are all rewritten below.
  std::memcpy(out, query.data(), q.QuestionEnd);
  uint16_t flags = kFlagQR | (q.Flags & (kOpcodeMask | kFlagRD | kFlagCD | kFlagAD)) | kFlagAA |
                   kFlagRA;
  put16(out + 2, flags);
  put16(out + 4, 1);
  put16(out + 6, u.IsValid() ? 1 : 0);
  put16(out + 8, 0);
  put16(out + 10, q.HasOPT ? 1 : 0);
  uint8_t* p = out + q.QuestionEnd;
  if (u.IsValid()) {
    // The owner name is a pointer, 0xC00C, to offset 12, where the question name starts.
    put16(p, 0xC000 | kHeaderSize);
    // The type follows the address, not q.QType, so the caller must pass an address that suits the
    // question.
    put16(p + 2, u.Is4() ? kTypeA : kTypeAAAA);
    put16(p + 4, kClassIN);
    put32(p + 6, ttl);
    put16(p + 10, static_cast<uint16_t>(rdlen));
    std::memcpy(p + 12, u.Bytes().data(), rdlen);
    p += 12 + rdlen;
  }
  // The OPT record goes right after whatever was written, so its offset differs from the query's
  // when there is an answer record.
  if (q.HasOPT) std::memcpy(p, query.data() + q.OptOffset, q.OptLen);
  return n;
}

}  // namespace korvel::dns
