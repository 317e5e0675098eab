#pragma once
// DNS messages as the DNS subsystem handles them: ldns packets owned by a unique pointer,
// plus the few operations every part of the subsystem needs on them (questions, keys and
// texts, copies, packing, answer summaries, TTL changes, reply skeletons).
//
// ldns itself stays out of this header's includers except through the opaque packet type;
// code that builds records includes "dns/ldns.hpp" itself. All functions are pure and
// thread-safe on distinct messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

struct ldns_struct_pkt;
struct ldns_struct_rr;

namespace korvel::dns {

struct MsgDeleter {
  void operator()(ldns_struct_pkt* p) const;
};
using Msg = std::unique_ptr<ldns_struct_pkt, MsgDeleter>;

// Record types and classes used by name here (the numbers of the DNS standard).
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kRcodeSuccess = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;
inline constexpr uint8_t kRcodeRefused = 5;

Msg Clone(const ldns_struct_pkt& m);
// A message from wire bytes; the codec's error text when they do not parse.
Result<Msg> Unpack(std::span<const uint8_t> wire);
// Wire bytes with names compressed.
Result<std::vector<uint8_t>> Pack(const ldns_struct_pkt& m);

// The first question, or nullptr.
const ldns_struct_rr* FirstQuestion(const ldns_struct_pkt& m);
size_t QuestionCount(const ldns_struct_pkt& m);
uint16_t QType(const ldns_struct_pkt& m);
uint16_t QClass(const ldns_struct_pkt& m);
// The first question's name as written, with its trailing dot ("Example.com.").
std::string QName(const ldns_struct_pkt& m);
// The same without the trailing dot (the root stays "").
std::string QNameNoDot(const ldns_struct_pkt& m);
// The question as text: name, class and type ("example.com.\tIN\tA").
std::string QuestionText(const ldns_struct_pkt& m);
// What identifies a question in caches and single-flight groups: the wire form of the name
// lower-cased, then type and class (two bytes each). Empty without a question.
std::string QuestionKey(const ldns_struct_pkt& m);
// The same key from a wire name (uncompressed labels ending in the root label).
std::string QuestionKey(std::span<const uint8_t> wireName, uint16_t type, uint16_t klass);
// The same, written into out (its storage reused).
void QuestionKeyInto(std::string& out, std::span<const uint8_t> wireName, uint16_t type,
                     uint16_t klass);
// The type's mnemonic ("A", "AAAA", "TYPE65534").
std::string TypeName(uint16_t type);
// The standard name of a response code ("NOERROR", "SERVFAIL", "RCODE12").
std::string RcodeName(int rcode);
uint8_t Rcode(const ldns_struct_pkt& m);
uint16_t Id(const ldns_struct_pkt& m);
void SetId(ldns_struct_pkt& m, uint16_t id);
// A random message id.
uint16_t RandomId();

// A recursive query for one question (name with or without its trailing dot).
Result<Msg> NewQuery(std::string_view name, uint16_t type, uint16_t klass = kClassIN);

// A copy of the query as a reply: no answer records, the given code, authoritative and
// recursion-available set, the query's EDNS record echoed (what a local answer looks like).
Msg LocalReply(const ldns_struct_pkt& query, uint8_t rcode = kRcodeSuccess);
// The empty answer: LocalReply with success.
inline Msg EmptyAnswer(const ldns_struct_pkt& query) { return LocalReply(query); }
// A reply with only the query's header and first question and the given code (what a failed
// query gets: SERVFAIL, NOTIMP), and an OPT record of its own when the query has one.
Msg ErrorReply(const ldns_struct_pkt& query, uint8_t rcode);
// Gives the answer the query's reply header: id, opcode, recursion-desired and
// checking-disabled flags and the query's first question; QR set; the answer's own response
// code and other flags kept.
void TakeReplyHeader(ldns_struct_pkt& answer, const ldns_struct_pkt& query);

// Appends a record to the answer section (the section count follows).
void PushAnswer(ldns_struct_pkt& m, ldns_struct_rr* rr);
// A new A or AAAA record (by the address family) for the owner name (with trailing dot).
ldns_struct_rr* NewAddressRR(std::string_view owner, const IpAddr& ip, uint32_t ttl);
ldns_struct_rr* NewCNAME(std::string_view owner, std::string_view target, uint32_t ttl);

// The A and AAAA addresses of the answer section in order (IPv4-mapped ones unmapped).
std::vector<IpAddr> AnswerIPs(const ldns_struct_pkt& m);
// A one-line view of the answer section for log lines ("[A 1.2.3.4, CNAME b.example.]").
std::string Summary(const ldns_struct_pkt& m);
// Every record TTL of the answer, authority and additional sections set to ttl.
void SetAllTTLs(ldns_struct_pkt& m, uint32_t ttl);
// The smallest record TTL over answer, authority and additional; nullopt without records.
std::optional<uint32_t> MinTTL(const ldns_struct_pkt& m);
// Removes the EDNS record.
void StripEDNS(ldns_struct_pkt& m);
bool HasEDNS(const ldns_struct_pkt& m);

// Removes from the answer, authority and additional sections every record of these types.
void RemoveRecordsOfTypes(ldns_struct_pkt& m, std::span<const uint16_t> types);

// The ECH parameter (SvcParamKey 5) of the first HTTPS record of the answer that has one.
std::optional<std::vector<uint8_t>> FindECHConfig(const ldns_struct_pkt& m);

// The client-subnet option (EDNS option 8) of the message, as its raw option data.
std::optional<std::vector<uint8_t>> ClientSubnet(const ldns_struct_pkt& m);
// Sets the client-subnet option for the prefix (source prefix length = the prefix's bits,
// scope 0). An existing option is replaced only when override is set. Adds an EDNS record
// (UDP size 4096) when the message has none.
void SetClientSubnet(ldns_struct_pkt& m, const Prefix& prefix, bool override);

}  // namespace korvel::dns
