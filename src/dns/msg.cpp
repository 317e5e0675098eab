/*
 * Wraps ldns packets for the rest of the DNS code: parsing and packing, reading the question,
 * building queries and replies, and editing records and EDNS data. A Msg owns its packet, while
 * the functions that take an ldns_pkt reference borrow it, and the pointers they return into it
 * live only as long as that packet. Most of the care here goes into ownership, since ldns setters
 * replace a list or buffer without freeing the old one, and into keeping the header's section
 * counts in step with the lists.
 */
#include "dns/msg.hpp"

#include "dns/ldns.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/format.hpp"
#include "dns/wire.hpp"

namespace korvel::dns {

// Frees the records along with the packet, so a record pushed into a packet must not be freed
// separately.
void MsgDeleter::operator()(ldns_pkt* p) const { ldns_pkt_free(p); }

namespace {

// Owns a string that ldns allocated with malloc, hence free and not delete. The text is copied out
// by take(), and a null from ldns reads as an empty string.
struct cstr {
  char* p = nullptr;
  ~cstr() { free(p); }
  std::string take() const { return p ? std::string(p) : std::string(); }
};

const ldns_rdf* ownerOf(const ldns_pkt& m) {
  const ldns_rr* q = FirstQuestion(m);
  return q ? ldns_rr_owner(q) : nullptr;
}

ldns_rr_list* section(const ldns_pkt& m, int i) {
  switch (i) {
    case 0:
      return ldns_pkt_answer(&m);
    case 1:
      return ldns_pkt_authority(&m);
    default:
      return ldns_pkt_additional(&m);
  }
}

// Sets the list and its header count together, as ldns does not derive one from the other. The
// previous list is not freed: the caller does that, deeply or for the list alone, depending on
// whether its records live on.
void setSection(ldns_pkt& m, int i, ldns_rr_list* l) {
  auto n = static_cast<uint16_t>(ldns_rr_list_rr_count(l));
  switch (i) {
    case 0:
      ldns_pkt_set_answer(&m, l);
      ldns_pkt_set_ancount(&m, n);
      break;
    case 1:
      ldns_pkt_set_authority(&m, l);
      ldns_pkt_set_nscount(&m, n);
      break;
    default:
      ldns_pkt_set_additional(&m, l);
      ldns_pkt_set_arcount(&m, n);
      break;
  }
}

// Calls f on every record of the answer, authority and additional sections.
template <typename F>
void forEachRecord(const ldns_pkt& m, F&& f) {
  for (int s = 0; s < 3; ++s) {
    ldns_rr_list* l = section(m, s);
    for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) f(ldns_rr_list_rr(l, i));
  }
}

// The record's rdata as it is on the wire (uncompressed names).
std::vector<uint8_t> rawRdata(const ldns_rr* rr) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    const uint8_t* d = ldns_rdf_data(f);
    out.insert(out.end(), d, d + ldns_rdf_size(f));
  }
  return out;
}

// EDNS options as (code, data) pairs from the raw OPT rdata.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> ednsOptions(const ldns_pkt& m) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  const ldns_rdf* d = ldns_pkt_edns_data(&m);
  if (!d) return out;
  const uint8_t* p = ldns_rdf_data(d);
  size_t n = ldns_rdf_size(d);
  size_t i = 0;
  // Each option starts with a four-byte header of code and length. One whose length runs past the
  // end stops the walk, and the options read before it are still returned.
  while (i + 4 <= n) {
    uint16_t code = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
    size_t len = static_cast<size_t>(p[i + 2] << 8 | p[i + 3]);
    if (i + 4 + len > n) break;
    out.emplace_back(code, std::vector<uint8_t>(p + i + 4, p + i + 4 + len));
    i += 4 + len;
  }
  return out;
}

}  // namespace

Msg Clone(const ldns_pkt& m) { return Msg(ldns_pkt_clone(&m)); }

Result<Msg> Unpack(std::span<const uint8_t> wire) {
  // Checked before ldns sees the bytes, so a message that fails here is never handed to its
  // parser.
  if (!WellFormed(wire)) return Fail(Error("malformed dns message"));
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) return Fail(Error(ldns_get_errorstr_by_id(st)));
  return Msg(raw);
}

Result<std::vector<uint8_t>> Pack(const ldns_pkt& m) {
  uint8_t* data = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&data, &m, &size);
  if (st != LDNS_STATUS_OK) {
    // The pointer is still null if ldns allocated nothing, and free accepts that.
    free(data);
    return Fail(Errorf("pack dns message: %s", ldns_get_errorstr_by_id(st)));
  }
  std::vector<uint8_t> out(data, data + size);
  free(data);
  return out;
}

// The result points into m and must not be freed or kept beyond it. A packet without a question
// gives null, which the readers below turn into 0 or an empty string.
const ldns_rr* FirstQuestion(const ldns_pkt& m) {
  const ldns_rr_list* q = ldns_pkt_question(&m);
  if (!q || ldns_rr_list_rr_count(q) == 0) return nullptr;
  return ldns_rr_list_rr(q, 0);
}

size_t QuestionCount(const ldns_pkt& m) {
  const ldns_rr_list* q = ldns_pkt_question(&m);
  return q ? ldns_rr_list_rr_count(q) : 0;
}

uint16_t QType(const ldns_pkt& m) {
  const ldns_rr* q = FirstQuestion(m);
  return q ? static_cast<uint16_t>(ldns_rr_get_type(q)) : 0;
}

uint16_t QClass(const ldns_pkt& m) {
  const ldns_rr* q = FirstQuestion(m);
  return q ? static_cast<uint16_t>(ldns_rr_get_class(q)) : 0;
}

std::string QName(const ldns_pkt& m) {
  const ldns_rdf* o = ownerOf(m);
  if (!o) return {};
  cstr s{ldns_rdf2str(o)};
  return s.take();
}

std::string QNameNoDot(const ldns_pkt& m) {
  std::string n = QName(m);
  // "example.com." becomes "example.com", and the root name "." becomes an empty string, the same
  // result as for a packet without a question.
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::string TypeName(uint16_t type) {
  cstr s{ldns_rr_type2str(static_cast<ldns_rr_type>(type))};
  return s.take();
}

std::string QuestionText(const ldns_pkt& m) {
  const ldns_rr* q = FirstQuestion(m);
  if (!q) return {};
  cstr klass{ldns_rr_class2str(ldns_rr_get_class(q))};
  // Tab-separated, for example "example.com.", "IN" and "A".
  return QName(m) + "\t" + klass.take() + "\t" + TypeName(QType(m));
}

std::string QuestionKey(std::span<const uint8_t> wireName, uint16_t type, uint16_t klass) {
  std::string k;
  QuestionKeyInto(k, wireName, type, klass);
  return k;
}

// The key is the lower-cased wire name followed by type and class, two bytes each with the high
// byte first, so names that differ only in case share a key. A 13-byte name asked for AAAA in
// class IN gives 17 bytes ending in 0, 28, 0, 1. The old content of k is overwritten, and a caller
// that passes the same string again reuses its capacity.
void QuestionKeyInto(std::string& k, std::span<const uint8_t> wireName, uint16_t type,
                     uint16_t klass) {
  k.resize(wireName.size() + 4);
  for (size_t i = 0; i < wireName.size(); ++i) {
    auto c = static_cast<char>(wireName[i]);
    // Length bytes are below 64, so only letters change.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    k[i] = c;
  }
  size_t n = wireName.size();
  k[n] = static_cast<char>(type >> 8);
  k[n + 1] = static_cast<char>(type & 0xff);
  k[n + 2] = static_cast<char>(klass >> 8);
  k[n + 3] = static_cast<char>(klass & 0xff);
}

std::string QuestionKey(const ldns_pkt& m) {
  const ldns_rdf* o = ownerOf(m);
  // An empty key cannot collide with a real one, which has at least the four bytes of type and
  // class.
  if (!o) return {};
  return QuestionKey(std::span<const uint8_t>(ldns_rdf_data(o), ldns_rdf_size(o)), QType(m),
                     QClass(m));
}

std::string RcodeName(int rcode) {
  static constexpr const char* kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN",
                                           "NOTIMP",   "REFUSED", "YXDOMAIN", "YXRRSET",
                                           "NXRRSET",  "NOTAUTH", "NOTZONE"};
  // The table is indexed by the code itself, so its order matters. Codes outside it are printed as
  // numbers: 11 gives "RCODE11".
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames))) return kNames[rcode];
  return "RCODE" + std::to_string(rcode);
}

uint8_t Rcode(const ldns_pkt& m) { return ldns_pkt_get_rcode(&m); }
uint16_t Id(const ldns_pkt& m) { return ldns_pkt_id(&m); }
void SetId(ldns_pkt& m, uint16_t id) { ldns_pkt_set_id(&m, id); }

uint16_t RandomId() {
  // One generator per thread, seeded on the thread's first call, so no lock is needed.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(rng());
}

Result<Msg> NewQuery(std::string_view name, uint16_t type, uint16_t klass) {
  std::string n(name);
  // Makes the name absolute before ldns parses it: "example.com" becomes "example.com.", and an
  // empty name becomes the root.
  if (n.empty() || n.back() != '.') n.push_back('.');
  ldns_rdf* owner = nullptr;
  if (ldns_str2rdf_dname(&owner, n.c_str()) != LDNS_STATUS_OK || !owner) {
    return Fail(Errorf("invalid domain name: %s", name));
  }
  // The packet takes over owner as the name of its question, so owner is not freed here once the
  // call succeeds.
  ldns_pkt* q = ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type),
                                   static_cast<ldns_rr_class>(klass), LDNS_RD);
  if (!q) return Fail(Errorf("invalid domain name: %s", name));
  ldns_pkt_set_id(q, RandomId());
  return Msg(q);
}

// Starts from a copy of the query, so the id, the question and the RD flag carry over without
// being set. Only the answer section is emptied, ready for PushAnswer.
Msg LocalReply(const ldns_pkt& query, uint8_t rcode) {
  Msg r = Clone(query);
  // Freed with its records first, because setSection only overwrites the pointer.
  ldns_rr_list_deep_free(ldns_pkt_answer(r.get()));
  setSection(*r, 0, ldns_rr_list_new());
  ldns_pkt_set_qr(r.get(), true);
  ldns_pkt_set_aa(r.get(), true);
  ldns_pkt_set_ra(r.get(), true);
  ldns_pkt_set_tc(r.get(), false);
  ldns_pkt_set_rcode(r.get(), rcode);
  return r;
}

// Makes an answer obtained for one query fit another: id, opcode, RD and CD come from the query,
// while the rcode, the other flags and the records stay as they are.
void TakeReplyHeader(ldns_pkt& answer, const ldns_pkt& query) {
  ldns_pkt_set_id(&answer, ldns_pkt_id(&query));
  ldns_pkt_set_qr(&answer, true);
  ldns_pkt_set_opcode(&answer, ldns_pkt_get_opcode(&query));
  ldns_pkt_set_rd(&answer, ldns_pkt_rd(&query));
  ldns_pkt_set_cd(&answer, ldns_pkt_cd(&query));
  const ldns_rr* q = FirstQuestion(query);
  // The question is copied as well, so the client gets back the name in the letter case it sent.
  // Only the first question is taken, which is why the count is 1; a query without one leaves the
  // answer's question alone.
  if (q) {
    ldns_rr_list* one = ldns_rr_list_new();
    ldns_rr_list_push_rr(one, ldns_rr_clone(q));
    ldns_rr_list_deep_free(ldns_pkt_question(&answer));
    ldns_pkt_set_question(&answer, one);
    ldns_pkt_set_qdcount(&answer, 1);
  }
}

// The UDP payload size this responder announces in its OPT records.
constexpr uint16_t kEDNSPayload = 1232;

// Built from an empty packet and not from a clone, so no record of the query's other sections and
// none of its EDNS options reach the reply.
Msg ErrorReply(const ldns_pkt& query, uint8_t rcode) {
  Msg r(ldns_pkt_new());
  ldns_pkt_set_rcode(r.get(), rcode);
  TakeReplyHeader(*r, query);
  // A responder that speaks EDNS answers an EDNS query with an OPT record of its own
  // (RFC 6891), the DNSSEC-OK bit as the query set it.
  if (ldns_pkt_edns(&query)) {
    // The non-zero size is enough for ldns to treat the packet as having EDNS and to write an OPT
    // record.
    ldns_pkt_set_edns_udp_size(r.get(), kEDNSPayload);
    ldns_pkt_set_edns_version(r.get(), 0);
    ldns_pkt_set_edns_do(r.get(), ldns_pkt_edns_do(&query));
  }
  return r;
}

// The packet takes ownership of rr, and ldns raises the answer count itself, so setSection is not
// needed.
void PushAnswer(ldns_pkt& m, ldns_rr* rr) { ldns_pkt_push_rr(&m, LDNS_SECTION_ANSWER, rr); }

ldns_rr* NewAddressRR(std::string_view owner, const IpAddr& ip, uint32_t ttl) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rdf* o = nullptr;
  (void)ldns_str2rdf_dname(&o, std::string(owner).c_str());
  ldns_rr_set_owner(rr, o);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  IpAddr u = ip.Unmap();
  auto b = u.Bytes();
  ldns_rr_set_type(rr, u.Is4() ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA);
  ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(u.Is4() ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA,
                                             b.size(), b.data()));
  return rr;
}

ldns_rr* NewCNAME(std::string_view owner, std::string_view target, uint32_t ttl) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rdf* o = nullptr;
  (void)ldns_str2rdf_dname(&o, std::string(owner).c_str());
  ldns_rr_set_owner(rr, o);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_set_type(rr, LDNS_RR_TYPE_CNAME);
  ldns_rdf* t = nullptr;
  (void)ldns_str2rdf_dname(&t, std::string(target).c_str());
  // The record takes over t, as it did the owner name, so neither is freed here.
  ldns_rr_push_rdf(rr, t);
  return rr;
}

std::vector<IpAddr> AnswerIPs(const ldns_pkt& m) {
  std::vector<IpAddr> out;
  const ldns_rr_list* l = ldns_pkt_answer(&m);
  for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(l, i);
    auto t = ldns_rr_get_type(rr);
    // Other records, such as the CNAMEs that lead to the addresses, are passed over. The count
    // check keeps a record without data from being read.
    if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* f = ldns_rr_rdf(rr, 0);
    IpAddr ip = IpAddr::FromBytes(std::span<const uint8_t>(ldns_rdf_data(f), ldns_rdf_size(f)));
    // Data that does not form an address is dropped. An AAAA record holding a mapped IPv4 address
    // comes out as plain IPv4.
    if (ip.IsValid()) out.push_back(ip.Unmap());
  }
  return out;
}

std::string Summary(const ldns_pkt& m) {
  std::string out = "[";
  const ldns_rr_list* l = ldns_pkt_answer(&m);
  for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(l, i);
    if (i > 0) out += ", ";
    out += TypeName(static_cast<uint16_t>(ldns_rr_get_type(rr)));
    for (size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
      cstr s{ldns_rdf2str(ldns_rr_rdf(rr, j))};
      out += ' ';
      out += s.take();
    }
  }
  out += "]";
  return out;
}

// When ldns parses a packet it keeps the OPT record outside the section lists. Its TTL field,
// which holds EDNS flags and not a lifetime, is therefore not overwritten here, nor counted in
// MinTTL.
void SetAllTTLs(ldns_pkt& m, uint32_t ttl) {
  forEachRecord(m, [ttl](ldns_rr* rr) { ldns_rr_set_ttl(rr, ttl); });
}

// An empty result means that there are no records at all, which differs from a TTL of 0. TTLs of
// 300, 60 and 120 give 60.
std::optional<uint32_t> MinTTL(const ldns_pkt& m) {
  std::optional<uint32_t> out;
  forEachRecord(m, [&out](ldns_rr* rr) {
    uint32_t t = ldns_rr_ttl(rr);
    if (!out || t < *out) out = t;
  });
  return out;
}

bool HasEDNS(const ldns_pkt& m) { return ldns_pkt_edns(&m); }

// Clears each EDNS field, because ldns reports EDNS as present if any one of them is still set.
// Zeroing z also drops the DNSSEC-OK bit, which is stored there.
void StripEDNS(ldns_pkt& m) {
  ldns_pkt_set_edns_udp_size(&m, 0);
  ldns_pkt_set_edns_extended_rcode(&m, 0);
  ldns_pkt_set_edns_version(&m, 0);
  ldns_pkt_set_edns_z(&m, 0);
  // Freed before the pointer is overwritten, since the setter does not release it.
  if (ldns_rdf* d = ldns_pkt_edns_data(&m)) ldns_rdf_deep_free(d);
  ldns_pkt_set_edns_data(&m, nullptr);
  ldns_pkt_set_edns_option_list(&m, nullptr);
  m._edns_present = 0;
}

// Moves the records to keep into a new list and frees the others. Record pointers are shared
// between the two lists during the loop, so afterwards exactly one list may survive, and the other
// is freed without its records.
void RemoveRecordsOfTypes(ldns_pkt& m, std::span<const uint16_t> types) {
  for (int s = 0; s < 3; ++s) {
    ldns_rr_list* l = section(m, s);
    if (!l) continue;
    ldns_rr_list* keep = ldns_rr_list_new();
    bool dropped = false;
    for (size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(l, i);
      auto t = static_cast<uint16_t>(ldns_rr_get_type(rr));
      if (std::find(types.begin(), types.end(), t) != types.end()) {
        ldns_rr_free(rr);
        dropped = true;
      } else {
        ldns_rr_list_push_rr(keep, rr);
      }
    }
    // With nothing dropped, the old list is still intact, so the new one goes and the section and
    // its count need no change.
    if (!dropped) {
      ldns_rr_list_free(keep);
      continue;
    }
    ldns_rr_list_free(l);  // the list only; its kept records moved to `keep`
    setSection(m, s, keep);
  }
}

// Walks the raw data of each HTTPS record in the answers and returns the value of the first
// parameter with key 5, the ECH configuration. A record whose parameters are cut short is left at
// that point, and the search goes on with the next one.
std::optional<std::vector<uint8_t>> FindECHConfig(const ldns_pkt& m) {
  const ldns_rr_list* l = ldns_pkt_answer(&m);
  for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(l, i);
    if (static_cast<uint16_t>(ldns_rr_get_type(rr)) != kTypeHTTPS) continue;
    std::vector<uint8_t> rd = rawRdata(rr);
    // priority, target name (uncompressed), then key/length/value parameters.
    size_t p = 2;
    while (p < rd.size() && rd[p] != 0) p += 1 + rd[p];
    // Steps over the zero byte that ends the target name. With a root target, data starting 0, 1,
    // 0, 0, 5, 0, 4 has that zero at offset 2, so p becomes 3, the key reads 5, the length 4, and
    // the value starts at offset 7.
    p += 1;
    while (p + 4 <= rd.size()) {
      uint16_t key = static_cast<uint16_t>(rd[p] << 8 | rd[p + 1]);
      size_t len = static_cast<size_t>(rd[p + 2] << 8 | rd[p + 3]);
      if (p + 4 + len > rd.size()) break;
      if (key == 5) return std::vector<uint8_t>(rd.begin() + p + 4, rd.begin() + p + 4 + len);
      p += 4 + len;
    }
  }
  return std::nullopt;
}

// Returns the option's data as it stands, with the family and both prefix lengths in front of the
// address bytes.
std::optional<std::vector<uint8_t>> ClientSubnet(const ldns_pkt& m) {
  for (auto& [code, data] : ednsOptions(m)) {
    if (code == LDNS_EDNS_CLIENT_SUBNET) return data;
  }
  return std::nullopt;
}

// Rewrites the raw OPT data with a client subnet option in it. An existing one is replaced in
// place if override is set; otherwise the message is left untouched. Other options keep their
// content and order.
void SetClientSubnet(ldns_pkt& m, const Prefix& prefix, bool override) {
  auto opts = ednsOptions(m);
  auto it = std::find_if(opts.begin(), opts.end(),
                         [](const auto& o) { return o.first == LDNS_EDNS_CLIENT_SUBNET; });
  if (it != opts.end() && !override) return;
  // Masking zeroes the bits beyond the prefix, which the option's format requires in the last
  // address byte.
  Prefix masked = prefix.Masked();
  auto bytes = masked.Addr.Bytes();
  // Rounded up to whole bytes: 20 or 24 bits take three bytes, 25 bits take four.
  size_t keep = static_cast<size_t>((masked.Bits + 7) / 8);
  std::vector<uint8_t> ecs;
  ecs.push_back(0);
  ecs.push_back(masked.Addr.Is4() ? 1 : 2);
  ecs.push_back(static_cast<uint8_t>(masked.Bits));
  ecs.push_back(0);
  ecs.insert(ecs.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
  if (it != opts.end()) {
    it->second = std::move(ecs);
  } else {
    opts.emplace_back(static_cast<uint16_t>(LDNS_EDNS_CLIENT_SUBNET), std::move(ecs));
  }
  std::vector<uint8_t> raw;
  for (const auto& [code, data] : opts) {
    raw.push_back(static_cast<uint8_t>(code >> 8));
    raw.push_back(static_cast<uint8_t>(code));
    raw.push_back(static_cast<uint8_t>(data.size() >> 8));
    raw.push_back(static_cast<uint8_t>(data.size()));
    raw.insert(raw.end(), data.begin(), data.end());
  }
  if (ldns_rdf* d = ldns_pkt_edns_data(&m)) ldns_rdf_deep_free(d);
  ldns_pkt_set_edns_data(&m, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, raw.size(), raw.data()));
  // Dropped so that an option list parsed from the old data cannot stand against the new bytes.
  ldns_pkt_set_edns_option_list(&m, nullptr);
  // A message that had no EDNS before needs a payload size to announce; one already set is kept.
  if (ldns_pkt_edns_udp_size(&m) == 0) ldns_pkt_set_edns_udp_size(&m, 4096);
}

}  // namespace korvel::dns
