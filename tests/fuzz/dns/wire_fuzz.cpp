// The wire reader and writers against the codec: a query the reader takes must be the same
// query to ldns (id, name bytes, type, class, EDNS size), and every reply the writers make
// from it must parse; any message ldns reads packs into an answer the indexer takes, with a
// TTL slot per record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "dns/ldns.hpp"
#include "dns/msg.hpp"
#include "dns/wire.hpp"

using namespace korvel;
using namespace korvel::dns;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  WireQuery q;
  bool taken = ReadQuery(in, q);
  if (taken) check(QueryShape(in));
  auto m = Unpack(in);
  if (taken) {
    check(m.has_value());
    const ldns_pkt& p = **m;
    check(Id(p) == q.Id);
    check(QuestionCount(p) == 1);
    check(QType(p) == q.QType && QClass(p) == q.QClass);
    const ldns_rdf* owner = ldns_rr_owner(FirstQuestion(p));
    check(ldns_rdf_size(owner) == q.NameLen);
    check(std::memcmp(ldns_rdf_data(owner), data + kHeaderSize, q.NameLen) == 0);
    check(HasEDNS(p) == q.HasOPT);
    if (q.HasOPT) check(ldns_pkt_edns_udp_size(&p) == q.UDPSize);
    std::string text;
    if (WireNameText(in, q, text)) check(text == QNameNoDot(p));
    check(WireQuestionKey(in, q) == QuestionKey(p));
    uint8_t out[4096];
    for (const char* ip : {"198.18.0.4", "fc00::4", ""}) {
      IpAddr addr = *ip ? *IpAddr::Parse(ip) : IpAddr();
      size_t n = WriteLocalReply(in, q, addr, 7, out, sizeof out);
      if (n > 0) check(Unpack(std::span<const uint8_t>(out, n)).has_value());
    }
  }
  // Answers with many records are left out: ldns itself loses memory on some of them (only
  // upstream servers send answers; queries with records are refused unread, QueryShape).
  if (m && ldns_pkt_ancount(m->get()) + ldns_pkt_nscount(m->get()) + ldns_pkt_arcount(m->get()) <= 4) {
    Msg copy = Clone(**m);
    StripEDNS(*copy);
    auto a = PackAnswer(*copy);
    if (a) {
      // Every record but OPT pseudo-records (bogus outside the additional section) has a slot.
      size_t records = 0;
      for (ldns_rr_list* l : {ldns_pkt_answer(copy.get()), ldns_pkt_authority(copy.get()),
                              ldns_pkt_additional(copy.get())}) {
        for (size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i) {
          if (ldns_rr_get_type(ldns_rr_list_rr(l, i)) != LDNS_RR_TYPE_OPT) ++records;
        }
      }
      if (ldns_pkt_tsig(copy.get())) ++records;  // kept apart by ldns, packed at the end
      check((*a)->TTLs.size() == records);
      std::vector<uint8_t> aged = (*a)->Wire;
      WriteTTLs(**a, aged.data(), 5, false);
      check(Unpack(aged).has_value());
      if (taken) {
        uint8_t out[8192];
        size_t n = WriteCachedReply(**a, in, q, 5, false, out, sizeof out);
        if (n > 0) check(Unpack(std::span<const uint8_t>(out, n)).has_value());
      }
    }
  }
  return 0;
}
