/*
 * Runs the byte-level query reader and reply writers beside the ldns path and requires both to
 * agree. The helpers build a query with known EDNS bytes and pack it, so a test can damage or
 * predict single offsets. ReadQuery fills a WireQuery, which the writers then take together with
 * the same query bytes. The last test covers edits made on the packet itself, such as setting the
 * client subnet and removing records by type.
 */
#include <gtest/gtest.h>
#include "dns/ldns.hpp"

#include "dns/msg.hpp"
#include "dns/wire.hpp"

namespace korvel::dns {
namespace {

Msg query(const char* name, uint16_t type, bool edns = true) {
  auto q = NewQuery(name, type);
  EXPECT_TRUE(q);
  if (edns) {
    // Gives the message an OPT record: 11 fixed bytes plus the 12 option bytes below, 23 in all at
    // its end. The damage cases of the reader test count back from the end by these sizes, so a
    // longer cookie would shift them.
    ldns_pkt_set_edns_udp_size(q->get(), 1232);
    // A client cookie, as dig sends one.
    uint8_t opt[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    ldns_pkt_set_edns_data(q->get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof opt, opt));
  }
  ldns_pkt_set_ad(q->get(), true);
  return std::move(*q);
}

std::vector<uint8_t> wire(const ldns_pkt& m) {
  auto w = Pack(m);
  EXPECT_TRUE(w);
  return *w;
}

// The bytes as ldns reads and writes them again: equal meaning gives equal bytes.
std::vector<uint8_t> canon(std::span<const uint8_t> b) {
  // A parse failure is recorded and gives an empty vector, so the caller's comparison with real
  // bytes fails too.
  auto m = Unpack(b);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? wire(**m) : std::vector<uint8_t>{};
}

TEST(Wire, ReaderTakesPlainQueriesOnly) {
  auto ok = wire(*query("Example.COM", kTypeA));
  WireQuery q;
  ASSERT_TRUE(ReadQuery(ok, q));
  EXPECT_EQ(q.QType, kTypeA);
  EXPECT_EQ(q.QClass, kClassIN);
  EXPECT_TRUE(q.HasOPT);
  EXPECT_EQ(q.UDPSize, 1232);
  EXPECT_EQ(q.MaxUDPAnswer(), 1232u);
  // Length bytes and the root label count: 1 + 7 + 1 + 3 + 1 = 13.
  EXPECT_EQ(q.NameLen, 13u);
  std::string name;
  ASSERT_TRUE(WireNameText(ok, q, name));
  EXPECT_EQ(name, "Example.COM");
  EXPECT_EQ(WireQuestionKey(ok, q), QuestionKey(*query("example.com", kTypeA)));

  auto plain = wire(*query("a.b", kTypeAAAA, false));
  ASSERT_TRUE(ReadQuery(plain, q));
  EXPECT_FALSE(q.HasOPT);
  EXPECT_EQ(q.MaxUDPAnswer(), 512u);

  struct bad {
    const char* why;
    std::vector<uint8_t> bytes;
  };
  std::vector<bad> cases;
  auto mutate = [&](const char* why, auto f) {
    // Each case damages its own copy, so the changes do not add up and ok stays valid for the
    // check after the loop.
    auto b = ok;
    f(b);
    cases.push_back({why, b});
  };
  // Header offsets: the top bit of byte 2 marks a reply, byte 5 is the low byte of the question
  // count and byte 7 that of the answer count.
  mutate("reply", [](auto& b) { b[2] |= 0x80; });
  mutate("two questions", [](auto& b) { b[5] = 2; });
  mutate("an answer", [](auto& b) { b[7] = 1; });
  mutate("trailing byte", [](auto& b) { b.push_back(0); });
  mutate("cut short", [](auto& b) { b.pop_back(); });
  mutate("OPT not at the root", [](auto& b) {
    size_t opt = b.size() - 23;
    b[opt] = 1;
  });
  // The last 12 bytes are the option's code, length and 8 data bytes, so this is the low length
  // byte, now claiming one byte too many.
  mutate("broken option list", [](auto& b) { b[b.size() - 9] = 9; });
  mutate("compressed name", [](auto& b) {
    // A pointer to offset 12, which is the pointer itself.
    b[12] = 0xC0;
    b[13] = 12;
  });
  mutate("label too long", [](auto& b) { b[12] = 64; });
  for (const auto& c : cases) EXPECT_FALSE(ReadQuery(c.bytes, q)) << c.why;

  // Names ldns would print escaped take the slow path.
  auto dotted = ok;
  // Byte 12 holds the label's length and byte 13 its first letter, so the name stays well formed
  // and ReadQuery still accepts it.
  dotted[13] = '.';
  ASSERT_TRUE(ReadQuery(dotted, q));
  EXPECT_FALSE(WireNameText(dotted, q, name));
}

TEST(Wire, LocalReplyMatchesTheCodec) {
  for (uint16_t type : {kTypeA, kTypeAAAA, kTypeHTTPS}) {
    for (bool edns : {true, false}) {
      Msg q = query("Fake.Example", type, edns);
      SetId(*q, 0x4242);
      auto qw = wire(*q);
      WireQuery wq;
      ASSERT_TRUE(ReadQuery(qw, wq));
      IpAddr ip;
      if (type == kTypeA) ip = *IpAddr::Parse("198.18.0.4");
      if (type == kTypeAAAA) ip = *IpAddr::Parse("fc00::4");
      uint8_t out[512];
      size_t n = WriteLocalReply(qw, wq, ip, 7, out, sizeof out);
      ASSERT_GT(n, 0u);

      Msg want = LocalReply(*q);
      // HTTPS assigns no address, so the guard lets the reply without records be compared as well.
      if (ip.IsValid()) PushAnswer(*want, NewAddressRR(QName(*q), ip, 7));
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), wire(*want)) << type << " " << edns;
      // One byte less than needed must give 0, not a cut reply.
      EXPECT_EQ(WriteLocalReply(qw, wq, ip, 7, out, n - 1), 0u);
    }
  }
}

TEST(Wire, CachedAnswerTTLsAndReplyHeader) {
  // An upstream answer: two answer records (TTL 300 and 60), one authority record (TTL 900).
  Msg up = query("example.com", kTypeA, false);
  ldns_pkt_set_qr(up.get(), true);
  ldns_pkt_set_ra(up.get(), true);
  PushAnswer(*up, NewAddressRR("example.com.", *IpAddr::Parse("1.2.3.4"), 300));
  PushAnswer(*up, NewAddressRR("example.com.", *IpAddr::Parse("1.2.3.5"), 60));
  ldns_rr* ns = nullptr;
  ldns_rr_new_frm_str(&ns, "example.com. 900 IN NS ns.example.com.", 0, nullptr, nullptr);
  ldns_pkt_push_rr(up.get(), LDNS_SECTION_AUTHORITY, ns);
  auto packed = PackAnswer(*up);
  ASSERT_TRUE(packed);
  const PackedAnswer& a = **packed;
  ASSERT_EQ(a.TTLs.size(), 3u);
  EXPECT_EQ(a.SectionMin[0], 60u);
  EXPECT_EQ(a.SectionMin[1], 900u);
  ASSERT_EQ(a.IPs.size(), 2u);
  EXPECT_EQ(a.IPs[1].String(), "1.2.3.5");

  struct ttlCase {
    int64_t remaining;
    bool expired;
    uint32_t want[3];
  };
  const ttlCase cases[] = {
      // The authority section drops by its minimum less what is left (900 - 60 when fresh).
      {60, false, {300, 60, 60}},
      {50, false, {290, 50, 50}},
      {1, false, {241, 1, 1}},
      {0, true, {1, 1, 1}},
  };
  // With 50 left the answer section drops by 60 - 50 = 10, giving 290 and 50, and the authority
  // section by 900 - 50 = 850, giving 50. An expired answer gets 1 everywhere.
  for (const auto& c : cases) {
    std::vector<uint8_t> out = a.Wire;
    WriteTTLs(a, out.data(), c.remaining, c.expired);
    auto m = Unpack(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(m->get()), 0)), c.want[0]);
    EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(m->get()), 1)), c.want[1]);
    EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_authority(m->get()), 0)), c.want[2]);
  }

  // The reply to a query in other letter case, with flags of its own, as the codec path
  // gives it: the cached answer under the query's reply header, authoritative.
  Msg q = query("EXAMPLE.com", kTypeA);
  SetId(*q, 0x1234);
  ldns_pkt_set_cd(q.get(), true);
  auto qw = wire(*q);
  WireQuery wq;
  ASSERT_TRUE(ReadQuery(qw, wq));
  uint8_t out[512];
  size_t n = WriteCachedReply(a, qw, wq, 60, false, out, sizeof out);
  ASSERT_GT(n, 0u);
  std::vector<uint8_t> aged = a.Wire;
  WriteTTLs(a, aged.data(), 60, false);
  auto slow = Unpack(aged);
  ASSERT_TRUE(slow);
  TakeReplyHeader(**slow, *q);
  ldns_pkt_set_aa(slow->get(), true);
  // Unlike the local reply, this one is compared by meaning: canon rewrites it with ldns, so a
  // different name compression does not matter.
  auto fast = canon(std::span<const uint8_t>(out, n));
  auto want = wire(**slow);
  EXPECT_EQ(fast, want);
  EXPECT_EQ(WriteCachedReply(a, qw, wq, 60, false, out, n - 1), 0u);
}

TEST(Msg, ClientSubnetAndTypeRemoval) {
  Msg q = query("a.example", kTypeA);
  EXPECT_FALSE(ClientSubnet(*q));
  SetClientSubnet(*q, *Prefix::Parse("1.2.3.0/24"), false);
  auto ecs = ClientSubnet(*q);
  ASSERT_TRUE(ecs);
  EXPECT_EQ(*ecs, (std::vector<uint8_t>{0, 1, 24, 0, 1, 2, 3}));
  // Kept without override, replaced with it; the cookie stays.
  SetClientSubnet(*q, *Prefix::Parse("2001:db8::/33"), false);
  EXPECT_EQ(*ClientSubnet(*q), (std::vector<uint8_t>{0, 1, 24, 0, 1, 2, 3}));
  SetClientSubnet(*q, *Prefix::Parse("2001:db8:ffff::/33"), true);
  // A /33 needs five address bytes, and the fifth keeps only its top bit: 0xff becomes 0x80.
  EXPECT_EQ(*ClientSubnet(*q), (std::vector<uint8_t>{0, 2, 33, 0, 0x20, 0x01, 0x0d, 0xb8, 0x80}));
  auto back = Unpack(wire(*q));
  ASSERT_TRUE(back);
  // The cookie takes 4 + 8 bytes and the subnet option 4 + 9, each with a four-byte code and
  // length in front.
  EXPECT_EQ(ldns_rdf_size(ldns_pkt_edns_data(back->get())), 12u + 13u);

  Msg plain = query("b.example", kTypeA, false);
  SetClientSubnet(*plain, *Prefix::Parse("10.0.0.0/8"), false);
  EXPECT_TRUE(HasEDNS(*plain));
  EXPECT_EQ(ldns_pkt_edns_udp_size(plain.get()), 4096);

  Msg m = query("c.example", kTypeA, false);
  PushAnswer(*m, NewAddressRR("c.example.", *IpAddr::Parse("1.1.1.1"), 5));
  PushAnswer(*m, NewAddressRR("c.example.", *IpAddr::Parse("::1"), 5));
  PushAnswer(*m, NewCNAME("c.example.", "d.example.", 5));
  const uint16_t drop[] = {kTypeAAAA, kTypeCNAME};
  RemoveRecordsOfTypes(*m, drop);
  ASSERT_EQ(AnswerIPs(*m).size(), 1u);
  // The header count is kept apart from the record list, so removal has to lower both.
  EXPECT_EQ(ldns_pkt_ancount(m.get()), 1);
  EXPECT_EQ(Summary(*m), "[A 1.1.1.1]");
  StripEDNS(*q);
  EXPECT_FALSE(HasEDNS(*q));
}

}  // namespace
}  // namespace korvel::dns
