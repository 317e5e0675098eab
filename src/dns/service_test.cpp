/*
 * Checks that replies made straight on wire bytes equal those of the handler chain, and that hosts
 * answers, remembered addresses and fake-IP pools behave as each mode needs. The fixture builds a
 * service over a table-driven upstream and a clock moved by hand; slow sends a query through the
 * chain and fast through the wire path. The comparison runs slow first, because the wire path
 * draws on what the chain has left in the cache or the pools.
 */
#include "dns/service.hpp"

#include <gtest/gtest.h>

#include "component/resolver/hosts.hpp"
#include "dns/ldns.hpp"
#include "dns/testing.hpp"

namespace korvel::dns {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// Unpacks and repacks a reply, so that two replies compare by content and not by how their bytes
// were laid out, such as where names are compressed. An unreadable reply fails the test here,
// since two empty vectors would otherwise compare equal.
std::vector<uint8_t> canon(std::span<const uint8_t> b) {
  auto m = Unpack(b);
  EXPECT_TRUE(m);
  return m ? *Pack(**m) : std::vector<uint8_t>{};
}

struct ServiceTest : ::testing::Test {
  testing::Loop loop;
  // Resolver and enhancer both read this value through the fixture, so moving it ages cache
  // entries and mappings together without sleeping.
  LruTime now = LruClock::now();
  std::shared_ptr<FakeServer> up = FakeServer::Make("svc-up");

  void SetUp() override {
    up->Set("cached.example", kTypeA, {"93.184.216.34", "93.184.216.35"}, 300);
    up->Set("cached.example", kTypeAAAA, {"2001:db8::34"}, 300);
    up->Set("skip.example", kTypeA, {"93.184.216.40"}, 300);
    // No addresses are listed because the fake server adds a TXT record of its own to a TXT entry
    // it finds.
    up->Set("txt.example", kTypeTXT, {}, 300);
    // The hosts table outlives a test, so one left behind by a test that stopped at a failed
    // ASSERT is dropped here.
    resolver::SetHosts(nullptr);
  }

  // Builds a new resolver, enhancer and service. The enhancer member is replaced, so a test that
  // still needs the previous one must copy the pointer first.
  std::shared_ptr<Service> make(constant::DNSMode mode, bool ipv6) {
    ResolverConfig rc;
    rc.Main.push_back(testing::Fake("svc-up"));
    rc.IPv6 = ipv6;
    rc.Now = [this] { return now; };
    auto rs = NewResolver(rc);
    EXPECT_TRUE(rs);
    Enhancer::Options eo;
    eo.Mode = mode;
    eo.IPv6 = ipv6;
    eo.Now = [this] { return now; };
    eo.Pool4 = *fakeip::Pool::New(*Prefix::Parse("198.18.0.1/16"), 1000);
    eo.Pool6 = *fakeip::Pool::New(*Prefix::Parse("fc00::/64"), 1000);
    // skip.example is the one name the skipper matches, so in fake-ip mode it gets its upstream
    // address.
    auto skip = std::make_shared<fakeip::Skipper>();
    struct one final : constant::DomainMatcher {
      bool MatchDomain(std::string_view h) const override { return h == "skip.example"; }
    };
    skip->Host.push_back(std::make_shared<one>());
    eo.Skipper = skip;
    eo.FakeIPTTL = 7;
    enhancer = std::make_shared<Enhancer>(std::move(eo));
    return std::make_shared<Service>(rs->Main, enhancer);
  }

  // The chain's reply as the relay packs it.
  std::vector<uint8_t> slow(const std::shared_ptr<Service>& svc, const std::vector<uint8_t>& q) {
    // The query is shared with the coroutine because its header is needed again once the reply is
    // back.
    auto m = std::make_shared<Msg>(std::move(*Unpack(q)));
    auto r = loop.Run([svc, m]() -> net::awaitable<Result<Msg>> {
      DNSContext d{constant::Context::WithTimeout(2s), "id", ""};
      co_return co_await svc->ServeChain(d, **m);
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    TakeReplyHeader(**r, **m);
    return *Pack(**r);
  }
  // An empty result means ServeWire wrote nothing, which the tests read as the query being left to
  // the chain.
  std::vector<uint8_t> fast(const std::shared_ptr<Service>& svc, const std::vector<uint8_t>& q) {
    WireQuery wq;
    EXPECT_TRUE(ReadQuery(q, wq));
    std::vector<uint8_t> out(4096);
    size_t n = svc->ServeWire(q, wq, out.size(), loop.Io().get_executor(), out.data());
    out.resize(n);
    return out;
  }

  EnhancerPtr enhancer;
};

std::vector<uint8_t> query(const char* name, uint16_t type, bool edns) {
  Msg q = std::move(*NewQuery(name, type));
  SetId(*q, 0x5151);
  if (edns) {
    // A non-zero UDP size already makes ldns write an OPT record. The option bytes are copied into
    // the rdf, which the packet then owns and frees.
    ldns_pkt_set_edns_udp_size(q.get(), 1232);
    uint8_t cookie[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    ldns_pkt_set_edns_data(q.get(),
                           ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof cookie, cookie));
  }
  return *Pack(*q);
}

TEST_F(ServiceTest, WirePathAnswersAsTheChain) {
  struct Case {
    constant::DNSMode mode;
    bool ipv6;
    const char* name;
    uint16_t type;
    bool edns;
    bool fastAnswers;  // false: the wire path leaves it to the chain
  };
  using M = constant::DNSMode;
  const Case cases[] = {
      {M::kNormal, false, "cached.example", kTypeA, false, true},
      {M::kNormal, false, "CACHED.Example", kTypeA, true, true},
      {M::kNormal, false, "cached.example", kTypeAAAA, true, true},  // IPv6 off: empty
      {M::kNormal, true, "cached.example", kTypeAAAA, false, true},
      {M::kNormal, false, "txt.example", kTypeTXT, false, true},
      {M::kMapping, false, "cached.example", kTypeA, true, true},
      {M::kFakeIP, false, "fake.example", kTypeA, true, true},
      {M::kFakeIP, false, "Fake.Example", kTypeA, false, true},
      {M::kFakeIP, true, "fake.example", kTypeAAAA, true, true},
      {M::kFakeIP, false, "fake.example", kTypeAAAA, true, true},  // no IPv6 pool: empty
      {M::kFakeIP, false, "fake.example", kTypeHTTPS, true, true},
      {M::kFakeIP, false, "skip.example", kTypeA, true, true},   // filtered: the real answer
      {M::kFakeIP, false, "txt.example", kTypeTXT, false, true},  // other types go through
      {M::kFakeIP, false, "key-offset-fake-ip", kTypeA, false, false},  // never fake
  };
  // Each case gets its own service, so no row can pass on what an earlier row cached.
  for (const auto& c : cases) {
    auto svc = make(c.mode, c.ipv6);
    auto q = query(c.name, c.type, c.edns);
    // The chain first (it fills the cache and the pools), then both paths on what is now a
    // cached or allocated answer.
    (void)slow(svc, q);
    auto want = slow(svc, q);
    auto got = fast(svc, q);
    std::string what = std::string(c.name) + " type " + std::to_string(c.type) + " mode " +
                       std::to_string(static_cast<int>(c.mode));
    if (!c.fastAnswers) {
      EXPECT_TRUE(got.empty()) << what;
      continue;
    }
    ASSERT_FALSE(got.empty()) << what;
    EXPECT_EQ(canon(got), canon(want)) << what;
  }
}

// With a TTL of 300 the answer read at 100 s carries 200, so a mapping recorded then still ends at
// 300 s: present at 299 s, gone at 301 s.
TEST_F(ServiceTest, WirePathAgesTTLsAndRecordsMappings) {
  auto svc = make(constant::DNSMode::kMapping, false);
  auto q = query("cached.example", kTypeA, false);
  (void)slow(svc, q);
  // The second address is looked up to show that more than the first record is mapped.
  EXPECT_EQ(enhancer->FindHostByIP(*IpAddr::Parse("93.184.216.35")), "cached.example");
  now += 100s;
  auto aged = fast(svc, q);
  ASSERT_FALSE(aged.empty());
  auto m = Unpack(aged);
  ASSERT_TRUE(m);
  EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(m->get()), 0)), 200u);
  EXPECT_EQ(canon(aged), canon(slow(svc, q)));
  // The mapping lives as long as the record's TTL as answered.
  now += 199s;
  EXPECT_TRUE(enhancer->FindHostByIP(*IpAddr::Parse("93.184.216.34")));
  now += 2s;
  EXPECT_FALSE(enhancer->FindHostByIP(*IpAddr::Parse("93.184.216.34")));
  // Expired: TTL 1, and the refresh asks the upstream again.
  int calls = up->Calls();
  auto stale = fast(svc, q);
  ASSERT_FALSE(stale.empty());
  EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(Unpack(stale)->get()), 0)), 1u);
  // The refresh runs on the loop's thread and may finish after fast has returned, so the call
  // count is polled.
  EXPECT_TRUE(testing::WaitFor([&] { return up->Calls() == calls + 1; }));
}

TEST_F(ServiceTest, HostsAnswerAndAliasesResolveDownstream) {
  auto table = std::make_shared<resolver::HostsTable>();
  ASSERT_TRUE(table->Insert("a.hosts.test", *resolver::NewHostValue({"b.hosts.test"})));
  ASSERT_TRUE(table->Insert("b.hosts.test", *resolver::NewHostValue({"10.0.0.1"})));
  ASSERT_TRUE(table->Insert("out.hosts.test", *resolver::NewHostValue({"cached.example"})));
  resolver::SetHosts(table);
  auto svc = make(constant::DNSMode::kMapping, false);
  // A chain of aliases inside the table ends at addresses: answered from it, TTL 10.
  auto a = Unpack(slow(svc, query("a.hosts.test", kTypeA, false)));
  ASSERT_TRUE(a);
  EXPECT_EQ(AnswerIPs(**a).front().String(), "10.0.0.1");
  EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(a->get()), 0)), 10u);
  EXPECT_TRUE(ldns_pkt_aa(a->get()));
  // The wire path leaves table names to the chain.
  EXPECT_TRUE(fast(svc, query("a.hosts.test", kTypeA, false)).empty());
  // An alias leaving the table: its target is asked and the answer led by the alias.
  auto out = Unpack(slow(svc, query("out.hosts.test", kTypeA, false)));
  ASSERT_TRUE(out);
  EXPECT_EQ(QNameNoDot(**out), "out.hosts.test");
  EXPECT_EQ(Summary(**out),
            "[CNAME cached.example., A 93.184.216.34, A 93.184.216.35]");
  // Asked for the CNAME itself, the chain gives one hop and does not follow on to 10.0.0.1.
  auto cname = Unpack(slow(svc, query("a.hosts.test", kTypeCNAME, false)));
  EXPECT_EQ(Summary(**cname), "[CNAME b.hosts.test.]");
  resolver::SetHosts(nullptr);
}

TEST_F(ServiceTest, NextConfigurationTakesOverMappingsAndPools) {
  auto svc = make(constant::DNSMode::kFakeIP, false);
  (void)slow(svc, query("kept.example", kTypeA, false));
  (void)slow(svc, query("skip.example", kTypeA, false));  // a real answer: mapped
  // The next make call overwrites enhancer, so the old one is held here to hand its state over.
  auto old = enhancer;
  auto next = make(constant::DNSMode::kFakeIP, false);
  enhancer->PatchFrom(*old);
  EXPECT_EQ(enhancer->FindHostByIP(*IpAddr::Parse("198.18.0.4")), "kept.example");
  EXPECT_EQ(enhancer->FindHostByIP(*IpAddr::Parse("93.184.216.40")), "skip.example");
  // The new pool goes on after the old one's last address.
  auto a = Unpack(slow(next, query("new.example", kTypeA, false)));
  EXPECT_EQ(AnswerIPs(**a).front().String(), "198.18.0.5");
  // Membership goes by the prefix: this address was not handed out here and still counts as fake.
  EXPECT_TRUE(enhancer->IsFakeIP(*IpAddr::Parse("198.18.200.1")));
  EXPECT_FALSE(enhancer->IsFakeIP(*IpAddr::Parse("10.0.0.1")));
  EXPECT_TRUE(enhancer->IsFakeBroadcastIP(*IpAddr::Parse("198.18.255.255")));
}

TEST_F(ServiceTest, QueryWithoutQuestion) {
  auto svc = make(constant::DNSMode::kNormal, false);
  Msg empty(ldns_pkt_new());
  // Capturing by reference works because Run blocks until the coroutine has finished.
  auto r = loop.Run([&]() -> net::awaitable<Result<Msg>> {
    co_return co_await svc->ServeMsg(constant::Context::WithTimeout(1s), *empty);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "at least one question is required");
}

}  // namespace
}  // namespace korvel::dns
