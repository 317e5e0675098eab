/*
 * Checks resolvers built by NewResolver against scripted servers: who was asked, how often, and
 * which answer came back. A scripted server and a configuration entry are tied by name, so
 * FakeServer::Make("up") answers for the server that config({"up"}) lists. Each question runs as a
 * coroutine on the fixture's loop, which hands its result back to the test body. Cache ages follow
 * the fixture's own clock, moved by hand, while server delays and context timeouts pass in real
 * time. The last tests need no fixture and check the answer cache, the IP4P conversion and the
 * question key directly.
 */
#include "dns/resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "dns/ldns.hpp"
#include "dns/cache.hpp"
#include "dns/matchers.hpp"
#include "dns/testing.hpp"

namespace korvel::dns {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

struct ResolverTest : ::testing::Test {
  testing::Loop loop;
  // The time the resolver sees when it judges cache expiry. Adding to it ages cached answers
  // without sleeping.
  LruTime now = LruClock::now();

  ResolverConfig config(std::vector<std::string> main) {
    ResolverConfig c;
    for (auto& m : main) c.Main.push_back(testing::Fake(m));
    // Captures the fixture rather than a copy of the time, so a later `now += 20s` reaches
    // resolvers that are already built. The callback is therefore valid only as long as the
    // fixture.
    c.Now = [this] { return now; };
    return c;
  }
  // Hands out only the Main resolver of the set; the proxy and direct ones play no part in these
  // tests.
  DNSResolverPtr build(const ResolverConfig& c) {
    auto r = NewResolver(c);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r->Main;
  }
  Result<Msg> ask(const DNSResolverPtr& r, const char* name, uint16_t type = kTypeA) {
    auto q = NewQuery(name, type);
    EXPECT_TRUE(q);
    // ExchangeContext takes the message by reference, so the lambda shares ownership of it for the
    // time of the exchange. In `**m` the first star reaches the Msg, the second the ldns packet.
    auto m = std::make_shared<Msg>(std::move(*q));
    return loop.Run([r, m]() -> net::awaitable<Result<Msg>> {
      co_return co_await r->ExchangeContext(constant::Context::WithTimeout(3s), **m);
    });
  }
  Result<std::vector<IpAddr>> lookup(const DNSResolverPtr& r, std::string host,
                                     resolver::Family f = resolver::Family::kAny,
                                     std::chrono::milliseconds limit = 3000ms) {
    // `limit` is the deadline of the whole lookup, set on its context; it is separate from the
    // resolver's IPv6TimeoutMs, which bounds only the wait for AAAA.
    return loop.Run([r, host, f, limit]() -> net::awaitable<Result<std::vector<IpAddr>>> {
      co_return co_await r->LookupIP(constant::Context::WithTimeout(limit), host, f);
    });
  }
};

// Needs an answer with at least one record, since the first one is read without a check.
uint32_t firstTTL(const Msg& m) {
  return ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(m.get()), 0));
}

TEST_F(ResolverTest, CacheServesStaleOnceRefreshesAndKeysIgnoreCase) {
  auto up = FakeServer::Make("up");
  up->Set("example.com", kTypeA, {"1.2.3.4"}, 60);
  auto r = build(config({"up"}));
  auto a = ask(r, "example.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(firstTTL(*a), 60u);
  // 20 of the 60 seconds are used up, so the cached answer must come back with 40 left and without
  // a second call.
  now += 20s;
  auto b = ask(r, "EXAMPLE.COM");  // same question, other case: a hit
  ASSERT_TRUE(b);
  EXPECT_EQ(firstTTL(*b), 40u);
  EXPECT_EQ(up->Calls(), 1);
  // 70 seconds after the answer was stored, 10 past its TTL: it is still served, with TTL 1, and a
  // refresh is started.
  now += 50s;  // expired
  auto c = ask(r, "example.com");
  ASSERT_TRUE(c);
  EXPECT_EQ(firstTTL(*c), 1u);
  // The refresh runs in the background after the stale answer has been returned, so its call has
  // to be waited for, not checked at once.
  ASSERT_TRUE(testing::WaitFor([&] { return up->Calls() == 2; }));
  auto d = ask(r, "example.com");
  ASSERT_TRUE(d);
  EXPECT_EQ(firstTTL(*d), 60u);
  EXPECT_EQ(up->Calls(), 2);
}

TEST_F(ResolverTest, WhatIsNotCached) {
  auto up = FakeServer::Make("up");
  up->Set("zero.example", kTypeA, {"1.1.1.1"}, 0);
  up->Set("_acme-challenge.example", kTypeTXT, {}, 300);
  up->Set("nx.example", kTypeA, {}, 300, kRcodeNXDomain);
  auto r = build(config({"up"}));
  struct Case {
    const char* name;
    uint16_t type;
    // 2 means that both questions reached the server; a cached first answer would give 1.
    int callsAfterTwo;
  };
  const Case cases[] = {
      {"zero.example", kTypeA, 2},               // minimum TTL 0
      {"_acme-challenge.example", kTypeTXT, 2},  // never
      {"nx.example", kTypeA, 2},                 // no record: nothing to take a TTL from
  };
  for (const auto& c : cases) {
    int before = up->Calls();
    // NXDOMAIN or an empty answer section is still a successful exchange, so ask must return a
    // message for these rows too.
    ASSERT_TRUE(ask(r, c.name, c.type)) << c.name;
    ASSERT_TRUE(ask(r, c.name, c.type)) << c.name;
    EXPECT_EQ(up->Calls() - before, c.callsAfterTwo) << c.name;
  }
}

TEST_F(ResolverTest, NoQuestion) {
  auto r = build(config({"up"}));
  // A new ldns packet has an empty question section. Capturing by reference works here because
  // loop.Run returns the coroutine's result, so the locals outlive it.
  Msg empty(ldns_pkt_new());
  auto res = loop.Run([&]() -> net::awaitable<Result<Msg>> {
    co_return co_await r->ExchangeContext(constant::Context::WithTimeout(1s), *empty);
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "should have one question at least");
}

// A country matcher for the fallback filter: 1.0.0.0/8 lies "in the country".
struct inCountry final : constant::IPMatcher {
  // The family test comes first because As4 is meaningful for IPv4 addresses only; an IPv6 address
  // counts as outside the country.
  bool MatchIP(const IpAddr& ip) const override { return ip.Is4() && ip.As4()[0] == 1; }
};

TEST_F(ResolverTest, FallbackAndPolicies) {
  auto main = FakeServer::Make("main");
  auto fb = FakeServer::Make("fb");
  auto pol1 = FakeServer::Make("pol1");
  auto pol2 = FakeServer::Make("pol2");
  auto geo = FakeServer::Make("geo");
  // All servers hold the same records, so the addresses can't tell who answered; the check relies
  // on testing::Served and the call counts.
  for (auto& s : {main, fb, pol1, pol2, geo}) {
    s->Set("home.example", kTypeA, {"1.1.1.1"}, 60);
    s->Set("abroad.example", kTypeA, {"1.1.1.1", "8.8.8.8"}, 60);
    s->Set("lan.example", kTypeA, {"192.168.1.1"}, 60);
    s->Set("blocked.example", kTypeA, {"1.2.3.4"}, 60);
    s->Set("a.both.test", kTypeA, {"1.0.0.9"}, 60);
    s->Set("x.last.test", kTypeA, {"1.0.0.8"}, 60);
    s->Set("geo.last.test", kTypeA, {"1.0.0.7"}, 60);
  }
  auto cfg = config({"main"});
  cfg.Fallback.push_back(testing::Fake("fb"));
  cfg.FallbackIPFilter.push_back(NewOutsideCountryMatcher(std::make_shared<inCountry>()));
  auto blocked = std::make_shared<PatternTrie>();
  ASSERT_TRUE(blocked->Insert("blocked.example", {}));
  cfg.FallbackDomainFilter.push_back(NewTrieMatcher(blocked));
  // A plain pattern, a matcher entry, another plain pattern.
  struct geoMatcher final : constant::DomainMatcher {
    bool MatchDomain(std::string_view h) const override {
      return h == "a.both.test" || h == "geo.last.test";
    }
  };
  // The order of these entries is what is under test. a.both.test fits the first two and must go
  // to pol1; geo.last.test fits the last two and must go to geo, so the two plain patterns can't
  // be merged into one lookup ahead of the matcher.
  cfg.Policies.push_back(Policy{"+.both.test", nullptr, {testing::Fake("pol1")}});
  cfg.Policies.push_back(Policy{"geosite:x", std::make_shared<geoMatcher>(), {testing::Fake("geo")}});
  cfg.Policies.push_back(Policy{"+.last.test", nullptr, {testing::Fake("pol2")}});
  auto r = build(cfg);

  struct Case {
    const char* name;
    std::shared_ptr<FakeServer> answeredBy;  // the only server whose count rises
    std::shared_ptr<FakeServer> alsoAsked;   // asked too (null: nobody else)
  };
  const Case cases[] = {
      {"home.example", main, fb},        // accepted from main (fallback asked in parallel)
      {"abroad.example", fb, main},      // 8.8.8.8 is outside the country: fallback's answer
      {"lan.example", main, fb},         // LAN addresses only: main's answer
      {"blocked.example", fb, nullptr},  // the domain filter: never sent to main
      {"a.both.test", pol1, nullptr},    // first policy wins over the geosite entry
      {"geo.last.test", geo, nullptr},   // the matcher entry comes before the last trie
      {"x.last.test", pol2, nullptr},
  };
  for (const auto& c : cases) {
    // Counts add up over the rows, so each row compares with a snapshot taken just before its
    // question.
    std::map<FakeServer*, int> before;
    for (auto& s : {main, fb, pol1, pol2, geo}) before[s.get()] = s->Calls();
    auto a = ask(r, c.name);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->get() ? AnswerIPs(**a).size() : 0u, c.answeredBy->IPsOf(c.name).size());
    EXPECT_EQ(testing::Served(**a), c.answeredBy->Name()) << c.name;
    // With FallbackLazyQuery left false, home.example raises main and fb by one each although
    // main's answer is used. Checking the other servers for zero shows that policy and filter
    // names don't leak to them.
    for (auto& s : {main, fb, pol1, pol2, geo}) {
      bool asked = s == c.answeredBy || s == c.alsoAsked;
      EXPECT_EQ(s->Calls() - before[s.get()], asked ? 1 : 0) << c.name << " " << s->Name();
    }
  }
}

TEST_F(ResolverTest, RcodePseudoServerAnswersAtOnceUncached) {
  auto slow = FakeServer::Make("slow");
  slow->Set("x.example", kTypeA, {"1.1.1.1"}, 60, 0, 400ms);
  // Two layouts: the rcode entry as the sole server, then behind a server that needs 400 ms.
  for (bool first : {true, false}) {
    auto cfg = first ? config({}) : config({"slow"});
    NameServer refused;
    refused.Net = "rcode";
    refused.Addr = "refused";
    cfg.Main.insert(first ? cfg.Main.begin() : cfg.Main.end(), refused);
    auto r = build(cfg);
    for (int i = 0; i < 2; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto a = ask(r, "x.example");
      ASSERT_TRUE(a);
      EXPECT_EQ(Rcode(**a), kRcodeRefused);
      // The bound lies below the slow server's 400 ms, so a resolver that waited for that server
      // would fail here. The second round must give the same refusal as quickly.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
    }
  }
}

TEST_F(ResolverTest, LookupIPWaitsForIPv6AsTheAnswersAllow) {
  auto up = FakeServer::Make("up");
  up->Set("dual.example", kTypeA, {"1.1.1.1"}, 60);
  up->Set("dual.example", kTypeAAAA, {"2001:db8::1"}, 60);
  up->Set("slow6.example", kTypeA, {"1.1.1.2"}, 60);
  // The AAAA answer takes 300 ms against an IPv6 timeout of 100 ms, and the A answer has an
  // address, so the lookup returns IPv4 alone.
  up->Set("slow6.example", kTypeAAAA, {"2001:db8::2"}, 60, 0, 300ms);
  // IPv6 only, AAAA a little slower than the IPv6 timeout: before the mend an empty list
  // without an error.
  up->Set("only6.example", kTypeA, {}, 60, kRcodeNXDomain);
  // 101 ms is just over the timeout, but that wait is bounded only once A has brought addresses.
  // Here A brings none, so the AAAA answer must still be awaited.
  up->Set("only6.example", kTypeAAAA, {"2001:db8::3"}, 60, 0, 101ms);
  up->Set("none.example", kTypeA, {}, 60, kRcodeNXDomain);
  up->Set("none.example", kTypeAAAA, {}, 60, kRcodeNXDomain);
  auto cfg = config({"up"});
  cfg.IPv6 = true;
  cfg.IPv6TimeoutMs = 100;
  auto r = build(cfg);
  struct Case {
    const char* host;
    std::vector<std::string> want;  // empty: "couldn't find ip"
  };
  const Case cases[] = {
      {"dual.example", {"1.1.1.1", "2001:db8::1"}},
      {"slow6.example", {"1.1.1.2"}},
      {"only6.example", {"2001:db8::3"}},
      {"none.example", {}},
      {"10.0.0.1", {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    auto ips = lookup(r, c.host);
    if (c.want.empty()) {
      ASSERT_FALSE(ips) << c.host;
      EXPECT_TRUE(Is(ips.error(), resolver::kErrIPNotFound)) << ips.error().Text();
      continue;
    }
    ASSERT_TRUE(ips) << c.host << ": " << ips.error().Text();
    std::vector<std::string> got;
    for (auto& ip : *ips) got.push_back(ip.String());
    // Compares the order as well: IPv4 addresses come before IPv6 ones.
    EXPECT_EQ(got, c.want) << c.host;
  }
  // Families and literals.
  auto v4 = lookup(r, "::1", resolver::Family::kV4);
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().Text(), "ip version error");
  auto mapped = lookup(r, "::ffff:1.2.3.4", resolver::Family::kV4);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->front().String(), "1.2.3.4");
  // Without IPv6 answers allowed: IPv4 only.
  cfg.IPv6 = false;
  auto r4 = build(cfg);
  auto only4 = lookup(r4, "dual.example");
  ASSERT_TRUE(only4);
  EXPECT_EQ(only4->size(), 1u);
  // Asking explicitly for IPv6 gives an error, not an empty list, so the caller can tell a
  // disabled family from a name without addresses.
  auto six = lookup(r4, "dual.example", resolver::Family::kV6);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().Text(), "ipv6 disabled");
}

TEST_F(ResolverTest, IdenticalQuestionsShareOneExchange) {
  auto up = FakeServer::Make("up");
  // The 50 ms delay keeps the first exchange in flight while the other tasks ask. A task that came
  // later would hit the cache, as the clock stands still, so one call is right in either case.
  up->Set("busy.example", kTypeA, {"1.1.1.1"}, 60, 0, 50ms);
  auto r = build(config({"up"}));
  auto q = std::make_shared<Msg>(std::move(*NewQuery("busy.example", kTypeA)));
  auto ok = loop.Run([r, q]() -> net::awaitable<Result<int>> {
    auto ex = co_await net::this_coro::executor;
    // Plain integers without a lock: the tasks that raise them must run on one serialised
    // executor.
    auto done = std::make_shared<int>(0);
    auto failed = std::make_shared<int>(0);
    for (int i = 0; i < 1000; ++i) {
      net::co_spawn(
          ex,
          [r, q, done, failed]() -> net::awaitable<void> {
            auto a = co_await r->ExchangeContext(constant::Context::WithTimeout(3s), **q);
            ++*done;
            if (!a) ++*failed;
          },
          net::detached);
    }
    // The timer suspends this coroutine between checks, which lets the spawned tasks run on the
    // same executor; a blocking wait could hold them up.
    net::steady_timer t(ex);
    while (*done < 1000) {
      t.expires_after(5ms);
      co_await t.async_wait(net::use_awaitable);
    }
    co_return *failed;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 0);
  EXPECT_EQ(up->Calls(), 1);
}

TEST_F(ResolverTest, ECHFromTheHTTPSRecord) {
  // Answers from the query itself: a clone marked as a response, with an HTTPS record added for
  // ech.example. alone. For other names the answer section stays empty, which leads to the "no ECH
  // config" error below.
  struct echServer final : Client {
    std::string Address() const override { return "fake://ech"; }
    net::awaitable<Result<Msg>> ExchangeContext(const Ctx&, const ldns_pkt& q) override {
      Msg r = Clone(q);
      ldns_pkt_set_qr(r.get(), true);
      if (QName(q) == "ech.example.") {
        ldns_rr* rr = nullptr;
        ldns_rr_new_frm_str(&rr, "ech.example. 60 IN HTTPS 1 . alpn=h2 ech=AAEC", 0, nullptr,
                            nullptr);
        PushAnswer(*r, rr);
      }
      co_return r;
    }
  };
  // Ties servers whose Net is "ech" to this factory; it is registered before the resolver that
  // uses it is built.
  RegisterClientKind("ech", [](const NameServer&, const ClientEnv&) -> Result<ClientPtr> {
    return ClientPtr(std::make_shared<echServer>());
  });
  auto cfg = config({});
  NameServer ns;
  ns.Net = "ech";
  cfg.Main.push_back(ns);
  auto r = build(cfg);
  auto ech = loop.Run([r]() -> net::awaitable<Result<std::vector<uint8_t>>> {
    co_return co_await r->ResolveECH(constant::Context::WithTimeout(2s), "ech.example");
  });
  ASSERT_TRUE(ech) << ech.error().Text();
  // The record's ech value is base64: AAEC decodes to the bytes 00 01 02.
  EXPECT_EQ(*ech, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  auto none = loop.Run([r]() -> net::awaitable<Result<std::vector<uint8_t>>> {
    co_return co_await r->ResolveECH(constant::Context::WithTimeout(2s), "plain.example");
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no ECH config found in DNS records");
}

TEST(AnswerCache, AdaptiveReplacement) {
  auto c = NewARCForTest(2);
  auto entry = [] { return std::make_shared<const PackedAnswer>(); };
  // The clock's epoch as expiry for all entries: Get doesn't judge expiry, so only the order of
  // use decides what stays.
  LruTime t{};
  c->Set("a", entry(), t);
  c->Set("b", entry(), t);
  ASSERT_TRUE(c->Get("a"));  // a is now frequent
  c->Set("c", entry(), t);   // evicts the recent-only b, not a
  EXPECT_TRUE(c->Get("a"));
  EXPECT_FALSE(c->Get("b"));
  EXPECT_TRUE(c->Get("c"));
  EXPECT_EQ(c->Len(), 2u);
  c->Clear();
  EXPECT_EQ(c->Len(), 0u);
  // The LRU cache keeps entries past their expiry (the resolver serves them stale).
  auto lru = NewAnswerCache("", 8);
  // The last argument is the expiry, here an hour ago. Get must still return the entry, because
  // telling fresh from stale is left to the resolver.
  lru->Set("k", entry(), LruClock::now() - std::chrono::hours(1));
  EXPECT_TRUE(lru->Get("k"));
}

TEST(IP4P, ConvertsOnlyWhenEnabled) {
  auto ip4p = *IpAddr::Parse("2001::1f90:c000:201");  // port 0x1f90, 192.0.2.1
  resolver::SetIP4PEnabled(false);
  EXPECT_EQ(resolver::LookupIP4P(ip4p, 443).String(), "[2001::1f90:c000:201]:443");
  resolver::SetIP4PEnabled(true);
  EXPECT_EQ(resolver::LookupIP4P(ip4p, 443).String(), "192.0.2.1:8080");
  EXPECT_EQ(resolver::LookupIP4P(*IpAddr::Parse("2002::1"), 443).String(), "[2002::1]:443");
  // The switch is not tied to an object, so it is turned off again for whatever runs next in this
  // process.
  resolver::SetIP4PEnabled(false);
}

// Both ways of making a key must agree byte for byte, or an answer stored under the codec's key
// would be missed by a lookup with the other one. Mixed case and the trailing dot are covered for
// that reason.
TEST(HostQuestionKey, SameAsTheCodecsKey) {
  std::string k;
  for (const char* h : {"a.bc", "Www.Example.COM.", "x_y-z.*.test"}) {
    ASSERT_TRUE(HostQuestionKey(h, kTypeAAAA, k)) << h;
    EXPECT_EQ(k, QuestionKey(**NewQuery(h, kTypeAAAA))) << h;
  }
  // In turn: an empty label, a space, the root alone, an empty name, a label of 64 characters
  // where DNS allows 63, and a backslash escape. False sends the caller to the codec.
  for (std::string bad : std::vector<std::string>{"a..b", "a b", ".", "", std::string(64, 'x') + ".com", "a\\.b"}) {
    EXPECT_FALSE(HostQuestionKey(bad, kTypeA, k)) << bad;
  }
}

}  // namespace
}  // namespace korvel::dns
