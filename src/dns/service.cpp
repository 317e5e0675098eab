/*
 * Answers DNS queries from local data where possible and from the resolver otherwise. ServeMsg
 * sends a parsed query down a chain of hosts, fakeIP, mapping and resolve, in which a step either
 * answers or passes the query on; mapping also records the addresses of the answer on its way
 * back. ServeWire makes the same decisions on the raw packet and returns 0 when the query has to
 * take the chain. The order of checks on both paths must stay alike, or a name could get different
 * answers depending on the path.
 */
#include "dns/service.hpp"

#include <cstring>
#include <random>

#include "common/format.hpp"
#include "component/resolver/hosts.hpp"
#include "dns/ldns.hpp"
#include "log/log.hpp"

namespace korvel::dns {

namespace {

constexpr uint32_t kHostsTTL = 10;

std::string newID() {
  // One generator per thread needs no lock. The first value prints as 8, 4 and 4 digits, the
  // second as 4 and 12.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 1
  return Sprintf("%08x-%04x-%04x-%04x-%012x", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                 b & 0xffffffffffffULL);
}

bool addressQuestion(uint16_t klass, uint16_t type) {
  return klass == kClassIN && (type == kTypeA || type == kTypeAAAA || type == kTypeCNAME);
}

inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A copy of the query asking for another name.
Msg withQuestionName(const ldns_pkt& q, const std::string& fqdn) {
  Msg m = Clone(q);
  ldns_rr_list* qs = ldns_pkt_question(m.get());
  if (qs && ldns_rr_list_rr_count(qs) > 0) {
    ldns_rr* rr = ldns_rr_list_rr(qs, 0);
    ldns_rdf* owner = nullptr;
    if (ldns_str2rdf_dname(&owner, fqdn.c_str()) == LDNS_STATUS_OK) {
      // The old owner is freed only once the new name has parsed, because ldns_rr_set_owner does
      // not free it. If parsing fails, the copy keeps the original name.
      ldns_rdf_deep_free(ldns_rr_owner(rr));
      ldns_rr_set_owner(rr, owner);
    }
  }
  return m;
}

// The answer under the query's id and question.
void takeQuestion(ldns_pkt& answer, const ldns_pkt& q) {
  SetId(answer, Id(q));
  ldns_rr_list* qs = ldns_rr_list_clone(ldns_pkt_question(&q));
  // ldns_pkt_set_question neither frees the old list nor updates the count, so both are done by
  // hand.
  ldns_rr_list_deep_free(ldns_pkt_question(&answer));
  ldns_pkt_set_question(&answer, qs);
  ldns_pkt_set_qdcount(&answer, static_cast<uint16_t>(ldns_rr_list_rr_count(qs)));
}

}  // namespace

Service::Service(DNSResolverPtr resolver, EnhancerPtr enhancer)
    : resolver_(std::move(resolver)), e_(std::move(enhancer)) {}

net::awaitable<Result<Msg>> Service::ServeMsg(const constant::Context& ctx, const ldns_pkt& query) {
  if (QuestionCount(query) == 0) co_return Fail(Error("at least one question is required"));
  DNSContext dctx{ctx, newID(), ""};
  co_return co_await ServeChain(dctx, query);
}

net::awaitable<Result<Msg>> Service::ServeChain(DNSContext& dctx, const ldns_pkt& q) {
  co_return co_await hosts(dctx, q);
}

// A name found in the table is answered here, an alias leading out of the table goes on under its
// target name, and everything else passes to fakeIP unchanged.
net::awaitable<Result<Msg>> Service::hosts(DNSContext& dctx, const ldns_pkt& q) {
  uint16_t type = QType(q);
  if (!e_->UseHosts() || !addressQuestion(QClass(q), type)) co_return co_await fakeIP(dctx, q);
  std::string name = QNameNoDot(q);
  auto hit = resolver::SearchHosts(name, type == kTypeCNAME);
  if (!hit.Value) co_return co_await fakeIP(dctx, q);
  if (hit.Found) {
    Msg r = LocalReply(q);
    std::string owner = QName(q);
    auto expires = e_->Now() + std::chrono::seconds(kHostsTTL);
    if (type == kTypeCNAME) {
      PushAnswer(*r, NewCNAME(owner, hit.Value->Domain + ".", kHostsTTL));
    } else {
      for (const auto& ip : hit.Value->IPs) {
        // Addresses of the other family are skipped, so an AAAA query for a name with only IPv4
        // entries gets an empty answer instead of going upstream.
        if ((type == kTypeA) != ip.Is4()) continue;
        PushAnswer(*r, NewAddressRR(owner, ip, kHostsTTL));
        if (e_->MappingEnabled()) e_->MapHost(ip, name, expires);
      }
    }
    dctx.Type = "host";
    co_return r;
  }
  if (!hit.Value->IsDomain) co_return co_await fakeIP(dctx, q);
  // An alias whose chain ends at a name the table does not hold: that name is asked instead
  // and the answer comes back under the asked question, led by the alias record.
  std::string alias = hit.Value->Domain + ".";
  Msg asked = withQuestionName(q, alias);
  auto r = co_await fakeIP(dctx, *asked);
  if (!r) co_return r;
  takeQuestion(**r, q);
  ldns_rr_list* old = ldns_pkt_answer(r->get());
  ldns_rr_list* lead = ldns_rr_list_new();
  ldns_rr_list_push_rr(lead, NewCNAME(QName(q), alias, kHostsTTL));
  // Only pointers move to the new list, so the old one gets the shallow free; a deep free would
  // destroy records the answer still uses. Two address records become three entries, alias first,
  // and the count is set to match.
  for (size_t i = 0; old && i < ldns_rr_list_rr_count(old); ++i) {
    ldns_rr_list_push_rr(lead, ldns_rr_list_rr(old, i));
  }
  if (old) ldns_rr_list_free(old);
  ldns_pkt_set_answer(r->get(), lead);
  ldns_pkt_set_ancount(r->get(), static_cast<uint16_t>(ldns_rr_list_rr_count(lead)));
  co_return r;
}

// Answers A and AAAA from the pools without asking upstream; a missing pool gives an empty answer.
// SVCB and HTTPS queries are answered empty too, since such records can carry real address hints.
// Other types and skipped names go on to mapping.
net::awaitable<Result<Msg>> Service::fakeIP(DNSContext& dctx, const ldns_pkt& q) {
  if (!e_->FakeIPEnabled()) co_return co_await mapping(dctx, q);
  std::string name = QNameNoDot(q);
  if (e_->Skipper().ShouldSkipped(name)) co_return co_await mapping(dctx, q);
  uint16_t type = QType(q);
  IpAddr ip;
  if (type == kTypeA) {
    if (e_->Pool4()) ip = e_->Pool4()->Lookup(name);
  } else if (type == kTypeAAAA) {
    if (e_->Pool6()) ip = e_->Pool6()->Lookup(name);
  } else if (type != kTypeSVCB && type != kTypeHTTPS) {
    co_return co_await mapping(dctx, q);
  }
  Msg r = LocalReply(q);
  if (ip.IsValid()) PushAnswer(*r, NewAddressRR(QName(q), ip, e_->FakeTTL()));
  SetAllTTLs(*r, e_->FakeTTL());
  dctx.Type = "fakeip";
  co_return r;
}

net::awaitable<Result<Msg>> Service::mapping(DNSContext& dctx, const ldns_pkt& q) {
  if (!e_->MappingEnabled() || !addressQuestion(QClass(q), QType(q))) {
    co_return co_await resolve(dctx, q);
  }
  auto r = co_await resolve(dctx, q);
  if (!r) co_return r;
  // Addresses are recorded under the name in the query, not the record's owner, so an address
  // behind a CNAME chain still leads back to that name.
  std::string name = QNameNoDot(q);
  LruTime now = e_->Now();
  const ldns_rr_list* l = ldns_pkt_answer(r->get());
  for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(l, i);
    auto t = ldns_rr_get_type(rr);
    if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* f = ldns_rr_rdf(rr, 0);
    IpAddr ip = IpAddr::FromBytes(std::span<const uint8_t>(ldns_rdf_data(f), ldns_rdf_size(f)))
                    .Unmap();
    if (!ip.IsGlobalUnicast()) continue;
    // A TTL of 0 counts as 1 second, or the entry would expire the moment it is made.
    uint32_t ttl = std::max<uint32_t>(ldns_rr_ttl(rr), 1);
    e_->MapHost(ip, name, now + std::chrono::seconds(ttl));
  }
  co_return r;
}

net::awaitable<Result<Msg>> Service::resolve(DNSContext& dctx, const ldns_pkt& q) {
  dctx.Type = "raw";
  if (!e_->IPv6() && QType(q) == kTypeAAAA) co_return EmptyAnswer(q);
  auto r = co_await resolver_->ExchangeContext(dctx.Ctx, q);
  if (!r) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", QuestionText(q), r.error());
    co_return r;
  }
  takeQuestion(**r, q);
  ldns_pkt_set_aa(r->get(), true);
  co_return r;
}

size_t Service::ServeWire(std::span<const uint8_t> query, const WireQuery& q, size_t maxSize,
                          const net::any_io_executor& ex, uint8_t* out) {
  if (q.Opcode() != 0) return 0;
  // Keeps its capacity between calls. One per thread is enough because this method does not
  // suspend, so no other query can overwrite it midway.
  thread_local std::string name;
  if (!WireNameText(query, q, name) || name.empty()) return 0;
  bool address = addressQuestion(q.QClass, q.QType);
  // Names of the hosts table are answered by the chain.
  if (e_->UseHosts() && address) {
    if (resolver::SearchHosts(name, q.QType == kTypeCNAME).Value) return 0;
  }
  if (e_->FakeIPEnabled() && !e_->Skipper().ShouldSkipped(name)) {
    IpAddr ip;
    bool local = true;
    if (q.QType == kTypeA) {
      if (e_->Pool4()) ip = e_->Pool4()->Lookup(name);
    } else if (q.QType == kTypeAAAA) {
      if (e_->Pool6()) ip = e_->Pool6()->Lookup(name);
    } else if (q.QType != kTypeSVCB && q.QType != kTypeHTTPS) {
      local = false;
    }
    if (local) return WriteLocalReply(query, q, ip, e_->FakeTTL(), out, maxSize);
  }
  if (!e_->IPv6() && q.QType == kTypeAAAA) {
    return WriteLocalReply(query, q, IpAddr(), 0, out, maxSize);
  }
  thread_local std::string key;
  // The key is built from the name's wire bytes, which lie directly behind the header.
  QuestionKeyInto(key, query.subspan(kHeaderSize, q.NameLen), q.QType, q.QClass);
  auto hit = resolver_->CachedAnswer(key, ex, query);
  if (!hit) return 0;
  size_t n = WriteCachedReply(*hit->Answer, query, q, hit->Remaining, hit->Expired, out, maxSize);
  if (n == 0) return 0;
  if (e_->MappingEnabled() && address && !hit->Answer->IPs.empty()) {
    LruTime now = e_->Now();
    const auto& a = *hit->Answer;
    for (size_t i = 0; i < a.IPs.size(); ++i) {
      if (!a.IPs[i].IsGlobalUnicast()) continue;
      // The TTL is read from the finished reply in out, so the mapping follows the value the
      // client gets. IPSlots leads from an address to its record: with a CNAME in front, address 0
      // may have slot 1, and its TTL lies at TTLs[1].Offset.
      uint32_t ttl = std::max<uint32_t>(get32(out + a.TTLs[a.IPSlots[i]].Offset), 1);
      e_->MapHost(a.IPs[i], name, now + std::chrono::seconds(ttl));
    }
  }
  return n;
}

}  // namespace korvel::dns
