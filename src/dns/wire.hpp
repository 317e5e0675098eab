#pragma once
// DNS messages on wire bytes, for the answers that must cost less than the system calls
// around them (cache hits and fake-IP answers): a bounded reader for plain queries, cached
// answers kept packed with the places of their TTLs, and reply writers that copy and patch
// instead of unpacking and packing. Anything the reader does not accept takes the ldns path.
//
// Pure functions over bytes; thread-safe on distinct buffers. A PackedAnswer is immutable
// once built and is shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

struct ldns_struct_pkt;

namespace korvel::dns {

// Header bits of the second 16-bit word.
inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;
inline constexpr uint16_t kFlagAD = 0x0020;
inline constexpr uint16_t kFlagCD = 0x0010;
inline constexpr uint16_t kOpcodeMask = 0x7800;

inline constexpr size_t kHeaderSize = 12;

// A plain query as the reader found it. Offsets index the message it was read from.
struct WireQuery {
  uint16_t Id = 0;
  uint16_t Flags = 0;
  uint16_t QType = 0;
  uint16_t QClass = 0;
  // The question name starts at kHeaderSize; its wire length includes the root label.
  size_t NameLen = 0;
  // Offset just after the question (name, type, class).
  size_t QuestionEnd = 0;
  bool HasOPT = false;
  uint16_t UDPSize = 0;
  // The OPT record's bytes (owner to end of its data) when HasOPT.
  size_t OptOffset = 0;
  size_t OptLen = 0;

  uint8_t Opcode() const { return static_cast<uint8_t>((Flags & kOpcodeMask) >> 11); }
  // The largest UDP answer the client takes: its EDNS size (at least 512), else 512.
  size_t MaxUDPAnswer() const { return HasOPT && UDPSize > 512 ? UDPSize : 512; }
};

// The message's framing holds: every name ends within the message and is at most 255 bytes
// (compression pointers point backwards), and every record the counts announce is complete.
// The codec is given only messages that pass (ldns leaks memory on some framing errors).
bool WellFormed(std::span<const uint8_t> msg);

// The shape a query from a client may have before the codec reads it: the header's records
// are all in the additional section and there are at most two of them (EDNS, a signature).
// Queries of any other shape are refused unread.
bool QueryShape(std::span<const uint8_t> msg);

// True for a query with QR clear and exactly one question whose name is uncompressed and
// well formed, no answer or authority records, and either nothing more or one OPT record
// owned by the root with a well-formed option list; the message must end right after it.
// Any opcode is accepted (callers answer only QUERY on this path).
bool ReadQuery(std::span<const uint8_t> msg, WireQuery& out);

// The question's cache key (see QuestionKey in msg.hpp) from a query that ReadQuery took.
std::string WireQuestionKey(std::span<const uint8_t> msg, const WireQuery& q);
// The question name in presentation form without the trailing dot, as written, or false
// when a label holds a byte that would need escaping in presentation form (dots, spaces,
// controls, backslashes): such names take the ldns path.
bool WireNameText(std::span<const uint8_t> msg, const WireQuery& q, std::string& out);

// An answer as the cache keeps it: packed once, EDNS record removed, id 0.
struct PackedAnswer {
  std::vector<uint8_t> Wire;
  struct TTLSlot {
    uint32_t Offset;
    uint32_t TTL;
    uint8_t Section;  // 0 answer, 1 authority, 2 additional
  };
  std::vector<TTLSlot> TTLs;
  // The smallest TTL of each section (0 for an empty one).
  std::array<uint32_t, 3> SectionMin{};
  // The end of the first question in Wire (0 when there is none).
  size_t QuestionEnd = 0;
  uint8_t Rcode = 0;
  // The A and AAAA addresses of the answer section, in order, and the TTLs entry of each.
  std::vector<IpAddr> IPs;
  std::vector<uint32_t> IPSlots;
};
using PackedAnswerPtr = std::shared_ptr<const PackedAnswer>;

// Packs the message (which must carry no EDNS record) and indexes its records.
Result<PackedAnswerPtr> PackAnswer(const ldns_struct_pkt& m);
// Indexes a packed message: the TTL of every record, the question's end, the answer's
// addresses. False when the bytes are not a well-formed message.
bool IndexAnswer(PackedAnswer& a);

// Rewrites the TTLs of a copy of a.Wire (at out, a.Wire.size() bytes) for an entry with
// `remaining` whole seconds left: in each section every TTL drops by (section minimum −
// remaining), staying between 1 and its stored value. An expired entry gets TTL 1 everywhere.
void WriteTTLs(const PackedAnswer& a, uint8_t* out, int64_t remaining, bool expired);

// The reply to `query` from a cached answer, as the handler chain and the server would give
// it: the query's id, opcode, RD and CD, the query's question bytes, AA and QR set, the
// answer's other flags and code, TTLs as WriteTTLs. Returns the size written, or 0 when it
// does not fit in cap or the question does not line up with the query's.
size_t WriteCachedReply(const PackedAnswer& a, std::span<const uint8_t> query, const WireQuery& q,
                        int64_t remaining, bool expired, uint8_t* out, size_t cap);

// A local answer to `query` (a copy of the query as a successful authoritative reply with
// recursion available, the query's EDNS record echoed): with one A or AAAA record for ip
// with the TTL when ip is valid, otherwise with no answer record. Returns the size written,
// or 0 when it does not fit.
size_t WriteLocalReply(std::span<const uint8_t> query, const WireQuery& q, const IpAddr& ip,
                       uint32_t ttl, uint8_t* out, size_t cap);

}  // namespace korvel::dns
