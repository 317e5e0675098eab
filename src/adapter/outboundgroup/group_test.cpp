/*
 * Checks the group kinds, the code they share, the group parser and the sorting of groups by their
 * references, using outbounds that never connect and providers whose lists are in memory. Env runs
 * one io_context on a thread of its own; a test starts coroutines there through run() and blocks
 * for the result. alive() and dead() write test results straight into the members under the URL
 * the groups use, so a choice can be checked without any test running. The dial counters of
 * stubAdapter are static, so a test that reads them resets them first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <thread>

#include "adapter/outboundgroup/kinds.hpp"
#include "adapter/outboundgroup/parser.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/proxy/proxy.hpp"
#include "common/value/value.hpp"

namespace korvel::outboundgroup {
namespace {

namespace json = boost::json;
using constant::AdapterType;
using constant::ProxyList;

constexpr std::string_view kURL = "http://test.invalid/generate_204";

// An outbound that is only a name and a type; its dials fail with `dialError`, or wait
// `dialDelay` and fail, counting how many run at once.
class stubAdapter final : public outbound::Base {
 public:
  stubAdapter(std::string name, AdapterType t) : outbound::Base({.Name = std::move(name), .Type = t}) {}
  net::awaitable<Result<constant::ConnPtr>> DialContext(const Context&, Metadata&) override {
    int now = ++running;
    // Raises the highest count seen. A failed exchange loads the current value into m, so the loop
    // ends when this dial's number is stored or one at least as large is already there.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    ++dials;
    if (dialDelay.count() > 0) {
      net::steady_timer t(co_await net::this_coro::executor, dialDelay);
      co_await t.async_wait(net::use_awaitable);
    }
    --running;
    co_return Fail(dialError);
  }
  // Shared by all stubs, because the limit under test holds across members. dialDelay is a plain
  // value and must not change while a dial may be reading it.
  static inline std::atomic<int> running{0}, most{0}, dials{0};
  static inline std::chrono::milliseconds dialDelay{0};
  Error dialError{"dial failed"};
};

std::shared_ptr<adapter::ProxyImpl> mk(std::string name, AdapterType t = AdapterType::Socks5) {
  return adapter::NewProxy(std::make_shared<stubAdapter>(std::move(name), t));
}

// A provider whose list the test replaces.
class listProvider final : public provider::BaseProvider {
 public:
  listProvider(std::string name, ProxyList list, net::any_io_executor ex)
      : BaseProvider(name,
                     provider::HealthCheck::New(nullptr, {.Url = std::string(kURL), .Executor = ex,
                                                          .Coalesce = std::chrono::milliseconds(0)}),
                     std::make_shared<const ProxyList>(std::move(list))) {}
  // The group notices a new list only through the provider's version, so this goes through
  // setProxies() rather than changing a list in place.
  void Replace(ProxyList list) { setProxies(std::make_shared<const ProxyList>(std::move(list))); }
  // File rather than Compatible, because build() does not apply a group's filters to Compatible
  // providers.
  constant::VehicleType VehicleType() const override { return constant::VehicleType::File; }
  net::awaitable<Status> Update() override { co_return Ok(); }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
};

// Member order matters: the guard must hold work before the thread enters io.run(), or run() could
// return at once with nothing to do. The destructor stops io even with work still queued, and
// joins the thread before io is destroyed.
struct Env {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~Env() {
    guard.reset();
    io.stop();
    th.join();
  }
  template <typename T>
  T run(net::awaitable<T> a) {
    // get() blocks the calling thread and rethrows what the coroutine threw. Called on the io
    // thread it would wait for itself.
    return net::co_spawn(io, std::move(a), net::use_future).get();
  }
  // Lets everything already queued on the (single) thread run, and what it queues in turn.
  void drain() {
    run([]() -> net::awaitable<void> {
      // Each post goes behind the handlers already queued, so eight rounds follow a chain of about
      // eight posts. Timers that have not expired are not waited for.
      for (int i = 0; i < 8; ++i) co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    }());
  }
};

std::vector<std::string> names(const ProxyList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p->Name());
  return out;
}

// The same kind of provider the parser makes for a group's own proxies. Its members skip the
// filters in build(), so a test of filters needs a listProvider.
std::shared_ptr<provider::CompatibleProvider> implicit(std::string name, ProxyList l, Env& env) {
  auto hc = provider::HealthCheck::New(nullptr, {.Url = std::string(kURL), .Executor = env.io.get_executor()});
  return *provider::CompatibleProvider::New(std::move(name), std::make_shared<const ProxyList>(std::move(l)), hc);
}

GroupBaseOptions opts(std::vector<constant::ProxyProviderPtr> providers, Env& env) {
  GroupBaseOptions o;
  o.Name = "g";
  o.Providers = std::move(providers);
  o.EmptyFallback = mk("COMPATIBLE", AdapterType::Compatible);
  o.TestURL = std::string(kURL);
  o.Executor = env.io.get_executor();
  return o;
}

std::vector<rules::Regex> regs(std::initializer_list<const char*> ps) {
  std::vector<rules::Regex> out;
  for (auto p : ps) out.push_back(*rules::Regex::Compile(p, false));
  return out;
}

void alive(const std::shared_ptr<adapter::ProxyImpl>& p, uint16_t delay) {
  p->Record(kURL, true, true, delay);
}
void dead(const std::shared_ptr<adapter::ProxyImpl>& p) { p->Record(kURL, false, false, 0); }

// Provider a alone gives HK-1, HK-JP, JP-1 and b gives HK-2, HK-1, JP-2; ordering over both puts
// all HK names first and drops the second HK-1. HK-JP matches both filters and keeps the place the
// first one gave it.
TEST(GroupMembers, FiltersOrderMembersAcrossProvidersAndTakeEachNameOnce) {
  Env env;
  auto ex = env.io.get_executor();
  auto a = std::make_shared<listProvider>(
      "a", ProxyList{mk("JP-1"), mk("HK-1"), mk("US-1"), mk("HK-JP")}, ex);
  auto b = std::make_shared<listProvider>("b", ProxyList{mk("JP-2"), mk("HK-2"), mk("HK-1")}, ex);
  auto o = opts({a, b}, env);
  o.Filters = regs({"HK", "JP"});
  Selector g(std::move(o), "");
  // Every HK member of both providers first, then the JP ones; US-1 matches neither.
  EXPECT_EQ(names(g.Proxies()),
            (std::vector<std::string>{"HK-1", "HK-JP", "HK-2", "JP-1", "JP-2"}));

  // The list is kept until a provider's version changes.
  auto before = g.members(false);
  // Comparing pointers shows that nothing was rebuilt: touching these providers does not change
  // their versions by itself.
  EXPECT_EQ(g.members(true), before);
  a->Replace({mk("HK-9")});
  // HK-1 now comes from b, since a no longer has one, and takes its place in b's order after HK-2.
  EXPECT_EQ(names(g.Proxies()), (std::vector<std::string>{"HK-9", "HK-2", "HK-1", "JP-2"}));
}

TEST(GroupMembers, ExclusionsAndTheEmptyFallback) {
  Env env;
  auto ex = env.io.get_executor();
  auto own = implicit("g", {mk("ss-1", AdapterType::Shadowsocks), mk("vm-1", AdapterType::Vmess),
                            mk("s5-1"), mk("s5-bad")}, env);
  auto o = opts({own}, env);
  // Type names are compared without regard to case, and exclusions reach the members of an
  // implicit provider too: two go by type, s5-bad by name, and s5-1 is left.
  o.ExcludeTypes = {"shadowsocks", "VMESS"};
  o.ExcludeFilters = regs({"bad"});
  Selector g(std::move(o), "");
  EXPECT_EQ(names(g.Proxies()), (std::vector<std::string>{"s5-1"}));

  // Filters that leave nothing: the empty fallback serves, and is what "now" reports.
  auto p = std::make_shared<listProvider>("p", ProxyList{mk("a"), mk("b")}, ex);
  auto o2 = opts({p}, env);
  // Works because p is a listProvider; with implicit() both members would stay, whatever the
  // filter says.
  o2.Filters = regs({"nothing"});
  Selector empty(std::move(o2), "");
  EXPECT_EQ(names(empty.Proxies()), (std::vector<std::string>{"COMPATIBLE"}));
  EXPECT_EQ(empty.Now(), "COMPATIBLE");
}

TEST(Selector, SetTakesMembersOnlyForceSetAnyName) {
  Env env;
  auto own = implicit("g", {mk("a"), mk("b"), mk("c")}, env);
  Selector g(opts({own}, env), "b");
  EXPECT_EQ(g.Now(), "b");
  auto st = env.run(g.Set("zzz"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proxy not exist");
  EXPECT_TRUE(env.run(g.Set("c")));
  EXPECT_EQ(g.Now(), "c");
  g.ForceSet("gone");  // not a member: the first serves, the name stays
  EXPECT_EQ(g.Now(), "a");
  Metadata md;
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "a");
  auto j = json::parse(*g.MarshalJSON()).as_object();
  EXPECT_EQ(j.at("type"), "Selector");
  EXPECT_EQ(j.at("now"), "a");
  EXPECT_EQ(j.at("all"), (json::array{"a", "b", "c"}));
  EXPECT_EQ(j.at("testUrl"), json::string(kURL));
  EXPECT_FALSE(j.contains("expectedStatus") || j.contains("fixed") || j.contains("id"));
}

TEST(URLTestGroup, ToleranceDeadMembersAndTheFixedChoice) {
  Env env;
  auto a = mk("a"), b = mk("b"), c = mk("c");
  auto own = implicit("g", {a, b, c}, env);
  auto o = opts({own}, env);
  URLTestGroup g(std::move(o), 50);
  Metadata md;
  // Nothing tested yet: the first member.
  EXPECT_EQ(g.Now(), "a");
  // The tolerance is 50 ms. At 200 against 170 the gain is 30 and a stays; at 140 the gain is 60
  // and b takes over.
  alive(a, 200);
  alive(b, 170);  // faster by less than the tolerance: a stays
  dead(c);
  g.ForceSet("");  // clears the 10 s cache
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "a");
  alive(b, 140);  // now faster by more than the tolerance
  g.ForceSet("");
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "b");
  alive(b, 120);
  alive(a, 10);
  // Within 10 s the result is kept whatever the delays say.
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "b");
  // A fixed member serves while alive; a dead one is passed over but not forgotten.
  g.ForceSet("c");
  // c is dead, so the usual rule decides: b, in use at 120 ms, is 110 slower than a at 10, more
  // than the tolerance.
  EXPECT_EQ(g.Now(), "a");
  alive(c, 900);
  g.ForceSet("c");
  EXPECT_EQ(g.Now(), "c");
  auto j = json::parse(*g.MarshalJSON()).as_object();
  EXPECT_EQ(j.at("fixed"), "c");
  EXPECT_EQ(j.at("expectedStatus"), "*");
  // Everything dead: the first member.
  dead(a);
  dead(b);
  dead(c);
  g.ForceSet("");
  EXPECT_EQ(g.Now(), "a");
}

TEST(URLTestGroup, ToleranceDoesNotWrap) {
  Env env;
  auto a = mk("a"), b = mk("b");
  auto own = implicit("g", {a, b}, env);
  URLTestGroup g(opts({own}, env), 65535);
  // Nothing asks the group for a member before these results are in. Had a been in use already,
  // the gap of 64999 would lie within 65535 and a would stay.
  alive(a, 65000);
  alive(b, 1);
  g.ForceSet("");
  Metadata md;
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "b");  // first choice: the fastest
  alive(b, 60000);
  // The limit for b is now 2 + 65535 = 65537. Held in 16 bits it would be 1, and b at 60000 would
  // lose its place.
  alive(a, 2);
  g.ForceSet("");
  // b is slower by far less than 65535: it stays (a 16-bit sum would have wrapped to a small
  // limit and switched).
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "b");
}

TEST(Fallback, AStaleChoiceMovesOnAndIsForgotten) {
  Env env;
  auto a = mk("a"), b = mk("b"), c = mk("c"), d = mk("d");
  auto own = implicit("g", {a, b, c, d}, env);
  Fallback g(opts({own}, env));
  alive(a, 10);
  dead(b);
  dead(c);
  alive(d, 10);
  g.ForceSet("b");
  Metadata md;
  // b is dead: the first alive member after it, and the choice is cleared.
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "d");
  EXPECT_EQ(json::parse(*g.MarshalJSON()).at("fixed"), "");
  // With the choice cleared the search starts from the top again, so a serves although d was
  // picked a moment ago.
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "a");
  dead(a);
  dead(d);
  EXPECT_EQ(g.Now(), "a");  // none alive: the first
  auto st = env.run(g.Set("x"));
  EXPECT_EQ(st.error().Text(), "proxy not exist");
}

// Exact results are compared, because a hash that still spreads keys evenly but maps them
// differently would send known keys to other members. A result is a bucket index, so one bucket
// can only give 0.
TEST(LoadBalance, JumpHashPublishedValues) {
  struct {
    uint64_t key;
    int32_t buckets, want;
  } cases[] = {{1, 1, 0}, {42, 57, 43}, {0xDEAD10CC, 1, 0}, {0xDEAD10CC, 666, 361}, {256, 1024, 520}};
  for (auto c : cases) EXPECT_EQ(JumpHash(c.key, c.buckets), c.want) << c.key << "/" << c.buckets;
}

TEST(LoadBalance, BalanceKeys) {
  Metadata md;
  md.Host = "www.example.co.uk";
  // co.uk is a public suffix, so the registrable domain has three labels; www is dropped, and
  // hosts of one site share a key.
  EXPECT_EQ(BalanceKey(md), "example.co.uk");
  md.Host = "10.1.2.3";
  // An address given as the host is used whole, since it has no registrable domain; without a host
  // the destination address takes over.
  EXPECT_EQ(BalanceKey(md), "10.1.2.3");
  md.Host = "";
  md.DstIP = *IpAddr::Parse("2001:db8::1");
  EXPECT_EQ(BalanceKey(md), "2001:db8::1");
  EXPECT_EQ(BalanceKey(Metadata{}), "");
  EXPECT_EQ(KeyedHash("a"), KeyedHash("a"));
  EXPECT_NE(KeyedHash("a"), KeyedHash("b"));
}

TEST(LoadBalance, RoundRobinTurnsOnlyWhenTouched) {
  Env env;
  auto a = mk("1"), b = mk("2"), c = mk("3");
  auto own = implicit("g", {a, b, c}, env);
  LoadBalance g(opts({own}, env), Strategy::RoundRobin);
  Metadata md;
  std::vector<std::string> got;
  got.push_back(g.Unwrap(md, true)->Name());
  got.push_back(g.Unwrap(md, true)->Name());
  (void)g.Unwrap(md, false);  // a test looking, not a dial
  // Gives 3: the untouched look before this did not use up a turn. GroupBase asks in that way too,
  // in SupportUDP() and IsL3Protocol().
  got.push_back(g.Unwrap(md, true)->Name());
  got.push_back(g.Unwrap(md, true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "1"}));
  dead(b);
  // The fourth dial took 1, so the turn is at 2; that one is dead and 3 serves in its place.
  EXPECT_EQ(g.Unwrap(md, true)->Name(), "3");  // 2 is passed over
  EXPECT_TRUE(g.SupportUDP());
  auto j = json::parse(*g.MarshalJSON()).as_object();
  EXPECT_FALSE(j.contains("now"));
  EXPECT_EQ(j.at("type"), "LoadBalance");
}

TEST(LoadBalance, ConsistentHashingAndStickySessionsStayPut) {
  Env env;
  ProxyList list;
  std::vector<std::shared_ptr<adapter::ProxyImpl>> members;
  for (int i = 0; i < 8; ++i) {
    members.push_back(mk("m" + std::to_string(i)));
    list.push_back(members.back());
  }
  auto own = implicit("g", list, env);
  LoadBalance hashing(opts({own}, env), Strategy::ConsistentHashing);
  // Both groups share the same members, so the one marked dead below is dead for sticky as well.
  LoadBalance sticky(opts({own}, env), Strategy::StickySessions);
  Metadata md;
  md.Host = "a.example.com";
  md.SrcIP = *IpAddr::Parse("10.0.0.1");
  auto first = hashing.Unwrap(md, true);
  md.Host = "b.example.com";  // the same registrable domain
  EXPECT_EQ(hashing.Unwrap(md, true), first);
  // Its member dies: another one serves, and the same again next time.
  dead(std::static_pointer_cast<adapter::ProxyImpl>(first));
  auto second = hashing.Unwrap(md, true);
  EXPECT_NE(second, first);
  EXPECT_EQ(hashing.Unwrap(md, true), second);

  auto s1 = sticky.Unwrap(md, true);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sticky.Unwrap(md, true), s1);
}

TEST(GroupTest, TestsEveryMemberAtMostABoundAtOnce) {
  Env env;
  ProxyList list;
  for (int i = 0; i < 30; ++i) list.push_back(mk("m" + std::to_string(i)));
  auto own = implicit("g", list, env);
  auto o = opts({own}, env);
  o.MaxConcurrentTests = 4;
  auto g = std::make_shared<Selector>(std::move(o), "");
  stubAdapter::most = 0;
  stubAdapter::dials = 0;
  // Without a delay a dial would finish before the next one starts on the single thread, and the
  // bound would not be put to the test.
  stubAdapter::dialDelay = std::chrono::milliseconds(5);
  auto r = env.run(g->URLTest(Context::WithTimeout(std::chrono::seconds(10)), std::string(kURL), {}));
  // Put back before the ASSERT, which leaves the test on failure and would keep the delay for
  // later tests.
  stubAdapter::dialDelay = std::chrono::milliseconds(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "get delay: all proxies timeout");
  EXPECT_EQ(stubAdapter::dials.load(), 30);
  EXPECT_LE(stubAdapter::most.load(), 4);
  EXPECT_GE(stubAdapter::most.load(), 2);
  // Every member was recorded as failed for the URL.
  for (const auto& p : list) EXPECT_FALSE(p->AliveForTestUrl(kURL)) << p->Name();

  // Members still waiting for a slot at the deadline count as timed out, without a dial.
  stubAdapter::dials = 0;
  stubAdapter::dialDelay = std::chrono::milliseconds(50);
  auto late = env.run(g->URLTest(Context::WithTimeout(std::chrono::milliseconds(20)),
                                 std::string(kURL), {}));
  stubAdapter::dialDelay = std::chrono::milliseconds(0);
  EXPECT_FALSE(late);
  // Each of the 4 workers may start one 50 ms dial. The deadline at 20 ms has passed before any of
  // them takes a second member, so the other 26 never dial.
  EXPECT_LE(stubAdapter::dials.load(), 4);
}

// A dial refused by the member's server starts the group's health check at once; other
// failures only once they reach max-failed-times within the timeout.
TEST(GroupFailures, RefusedStartsAHealthCheckOthersCount) {
  Env env;
  auto m = std::make_shared<stubAdapter>("m", AdapterType::Socks5);
  auto member = adapter::NewProxy(m);
  auto own = std::make_shared<listProvider>("g", ProxyList{member}, env.io.get_executor());
  auto o = opts({own}, env);
  o.MaxFailedTimes = 3;
  // A long window, so that a slow machine cannot spread the three failures beyond it and restart
  // the count.
  o.TestTimeoutMs = 60000;
  auto g = std::make_shared<Fallback>(std::move(o));
  auto dialOnce = [&] {
    Metadata md;
    md.Host = "x.test";
    md.DstPort = 80;
    return env.run(g->DialContext(Context::WithTimeout(std::chrono::seconds(1)), md));
  };
  // Polls, because the check runs on the io thread after dialOnce() has returned. Returning the
  // count lets a timeout show up as a failed comparison.
  auto waitDials = [&](int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stubAdapter::dials.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return stubAdapter::dials.load();
  };
  stubAdapter::dials = 0;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(dialOnce());
  // Counting is posted to the executor, so without this a check started too early might not have
  // dialled yet.
  env.drain();
  EXPECT_EQ(stubAdapter::dials.load(), 2) << "two failures: no check yet";
  EXPECT_FALSE(dialOnce());
  // The third failure tests the member (one more dial, by the health check).
  EXPECT_EQ(waitDials(4), 4);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       g->HealthChecking() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The next part depends on this: while a check runs, healthCheck() turns a second one away, and
  // the extra dial would not come.
  ASSERT_FALSE(g->HealthChecking());

  stubAdapter::dials = 0;
  m->dialError = Error("dial tcp 1.2.3.4:1: connect: connection refused",
                       std::make_error_code(std::errc::connection_refused));
  EXPECT_FALSE(dialOnce());
  // The dial itself and the check's make 2. The first check cleared the count and one failure
  // cannot reach 3, so only the refusal can have started this one.
  EXPECT_EQ(waitDials(2), 2) << "a refused dial starts the check at once";
}

// Everything at once on one group: dials, choices, JSON snapshots, group tests and provider
// replacements (run under the thread sanitizer too).
TEST(GroupConcurrency, DialsChoicesJSONChecksAndReplacementsAtOnce) {
  Env env;
  auto ex = env.io.get_executor();
  ProxyList first;
  for (int i = 0; i < 8; ++i) first.push_back(mk("m" + std::to_string(i)));
  auto a = std::make_shared<listProvider>("a", first, ex);
  auto b = std::make_shared<listProvider>("b", ProxyList{mk("x"), mk("y")}, ex);
  std::vector<std::shared_ptr<GroupBase>> groups;
  for (int kind = 0; kind < 4; ++kind) {
    auto o = opts({a, b}, env);
    o.Filters = regs({"m", "x|y"});
    o.MaxConcurrentTests = 3;
    switch (kind) {
      case 0: groups.push_back(std::make_shared<Selector>(std::move(o), "m1")); break;
      case 1: groups.push_back(std::make_shared<URLTestGroup>(std::move(o), 10)); break;
      case 2: groups.push_back(std::make_shared<Fallback>(std::move(o))); break;
      default: groups.push_back(std::make_shared<LoadBalance>(std::move(o), Strategy::RoundRobin));
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0}, replaced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Metadata md;
      md.Host = "h" + std::to_string(t) + ".example.com";
      while (!stop.load()) {
        for (auto& g : groups) {
          auto p = g->Unwrap(md, true);
          EXPECT_TRUE(p);
          (void)g->SupportUDP();
        }
        ++rounds;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (auto& g : groups) EXPECT_TRUE(g->MarshalJSON());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (auto* s = dynamic_cast<SelectAble*>(groups[i % 3].get())) {
        // Odd rounds name m1, m3, m5 or m7, and m7 is missing whenever the current list has fewer
        // than 8 members, so a choice without a member comes up as well.
        s->ForceSet(i % 2 ? "m" + std::to_string(i % 8) : "");
        (void)env.run(s->Set("x"));
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      ProxyList l;
      // Between 6 and 9 new members, never none. The proxies replaced here may still be in use by
      // a dialling thread or a group test, which hold their own references.
      for (int k = 0; k < 6 + i % 4; ++k) l.push_back(mk("m" + std::to_string(k)));
      a->Replace(std::move(l));
      ++replaced;
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (auto& g : groups) {
        (void)env.run(g->URLTest(Context::WithTimeout(std::chrono::seconds(2)), std::string(kURL), {}));
      }
    }
  });
  // Until enough has happened at once (a deadline bounds a slow machine).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       (rounds.load() < 3000 || replaced.load() < 200) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  stop.store(true);
  // The threads use the groups and counters by reference, so they must end before this scope does.
  for (auto& t : threads) t.join();
  env.drain();
}

// Group parsing: every message, and what a good entry builds.
struct ParseFixture {
  Env env;
  constant::ProxyTable proxies;
  constant::ProviderTable providers;
  std::vector<std::string> allProxies{"HK-1", "HK-JP", "JP-1", "US-1"};
  std::vector<std::string> allProviders;
  // A known group name, so that naming it under `use` gives its own message and not the general
  // one for unknown names.
  std::set<std::string, std::less<>> groupNames{"other"};
  ParseFixture() {
    for (const auto& n : allProxies) proxies[n] = mk(n);
    proxies["COMPATIBLE"] = mk("COMPATIBLE", AdapterType::Compatible);
    proxies["DIRECT"] = mk("DIRECT", AdapterType::Direct);
    providers["sub"] = std::make_shared<listProvider>("sub", ProxyList{mk("s1")}, env.io.get_executor());
    allProviders = {"sub"};
  }
  Result<constant::ProxyAdapterPtr> parse(std::string_view yaml) {
    auto doc = value::Document::ParseYAML(yaml);
    EXPECT_TRUE(doc) << yaml;
    value::Value v(*doc, &(*doc)->Root());
    // The context refers to the fixture's own tables, so the provider made for a group can be
    // looked up there afterwards.
    GroupContext ctx{proxies, providers, allProxies, allProviders, groupNames,
                     env.io.get_executor()};
    return ParseProxyGroup(v, ctx);
  }
};

TEST(ParseProxyGroup, Messages) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"{name: g, type: ''}", "format error"},
      {"{type: select}", "format error: '' has unset fields: name (line 1, column 1)"},
      {"{name: g, type: select, interval: soon}", nullptr},  // checked by prefix below
      {"{name: g, type: select, proxies: [HK-1], empty-fallback: nowhere}",
       "g: empty fallback proxy 'nowhere' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [HK-1], expected-status: 2xx}", "g: invalid range: 2xx"},
      {"{name: g, type: select, use: [nowhere]}", "g: 'nowhere' not found"},
      {"{name: g, type: select, use: [other]}", "g: proxy group other can't contains in `use`"},
      {"{name: g, type: select, proxies: [nowhere]}", "g: 'nowhere' not found"},
      {"{name: sub, type: select, proxies: [HK-1]}", "sub: duplicate provider name"},
      {"{name: g, type: relay, proxies: [HK-1]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy "
       "instead"},
      {"{name: g, type: magic, proxies: [HK-1]}", "unsupported type: magic"},
      {"{name: g, type: load-balance, proxies: [HK-1], strategy: random}",
       "g: unsupported strategy: random"},
      {"{name: g, type: select, proxies: [HK-1], filter: '(unclosed'}", nullptr},
      {"{name: g, type: url-test, proxies: [HK-1], tolerance: 70000}", nullptr},
  };
  for (const auto& c : cases) {
    // A new fixture for each case: a parsed group may leave its implicit provider in the table,
    // and the next group named g would then fail as a duplicate.
    ParseFixture f;
    auto r = f.parse(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    if (c.want) {
      EXPECT_EQ(r.error().Text(), c.want) << c.yaml;
    } else {
      // For cases without a fixed text, only the prefix that says where the error arose is
      // checked.
      EXPECT_TRUE(r.error().Text().rfind("g: ", 0) == 0 ||
                  r.error().Text().rfind("format error: ", 0) == 0)
          << c.yaml << " -> " << r.error().Text();
    }
  }
}

TEST(ParseProxyGroup, BuildsTheKindWithItsImplicitProvider) {
  ParseFixture f;
  auto g = f.parse(
      "{name: auto, type: url-test, proxies: [US-1], use: [sub], url: 'http://t.test/x', "
      "tolerance: 30, interval: 60, expected-status: ' 204 ', hidden: true, icon: i.png}");
  ASSERT_TRUE(g) << g.error().Text();
  auto* grp = dynamic_cast<URLTestGroup*>(g->get());
  ASSERT_NE(grp, nullptr);
  ASSERT_EQ(grp->Providers().size(), 2u);
  EXPECT_EQ(grp->Providers()[0]->Name(), "auto");  // the group's own proxies come first
  EXPECT_EQ(grp->Providers()[0]->VehicleType(), constant::VehicleType::Compatible);
  // The implicit provider is entered in the shared table under the group's name, which is why a
  // group may not be called like a provider.
  EXPECT_EQ(f.providers.at("auto"), grp->Providers()[0]);
  EXPECT_EQ(names(grp->Proxies()), (std::vector<std::string>{"US-1", "s1"}));
  auto j = json::parse(*grp->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("testUrl"), "http://t.test/x");
  EXPECT_EQ(j.at("expectedStatus"), "204");
  EXPECT_EQ(j.at("hidden"), true);
  EXPECT_EQ(j.at("icon"), "i.png");
  EXPECT_EQ(j.at("emptyFallback"), "COMPATIBLE");
  // The used provider tests the group's URL for the group's members.
  auto hc = std::dynamic_pointer_cast<listProvider>(f.providers.at("sub"))->Check();
  auto extra = hc->Extra("http://t.test/x");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->All);

  // The implicit provider's JSON: Compatible, and the zero time.
  auto pj = json::parse(*grp->Providers()[0]->MarshalJSON()).as_object();
  EXPECT_EQ(pj.at("vehicleType"), "Compatible");
  EXPECT_EQ(pj.at("updatedAt"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(pj.at("testUrl"), "http://t.test/x");
  EXPECT_EQ(pj.at("expectedStatus"), "204");
}

TEST(ParseProxyGroup, IncludeAllTakesEachNameOnce) {
  ParseFixture f;
  auto g = f.parse("{name: g, type: select, include-all: true, filter: 'HK`JP'}");
  ASSERT_TRUE(g) << g.error().Text();
  auto* grp = dynamic_cast<Selector*>(g->get());
  // HK-JP matches both expressions and is still one member; the provider's s1 matches none.
  EXPECT_EQ(names(grp->Proxies()), (std::vector<std::string>{"HK-1", "HK-JP", "JP-1"}));
  // Its own proxies are tested by its check, the used provider's by that provider's.
  EXPECT_EQ(grp->Providers().size(), 2u);
}

TEST(ParseProxyGroup, DefaultTestURLShowsEmptyForSelect) {
  ParseFixture f;
  auto g = f.parse("{name: g, type: select, proxies: [HK-1]}");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(json::parse(*(*g)->MarshalJSON()).at("testUrl"), "");
}

TEST(ProxyGroupsDagSort, OrdersMembersFirstAndNamesLoops) {
  auto load = [](std::string_view yaml) {
    auto doc = value::Document::ParseYAML(yaml);
    std::vector<value::Value> out;
    value::Value root(*doc, &(*doc)->Root());
    // doc is local to this lambda, so the returned values have to keep the parsed tree alive
    // themselves.
    for (size_t i = 0; i < root->Size(); ++i) out.push_back(root.At(i));
    return out;
  };
  auto gs = load(R"(
- {name: top, type: select, proxies: [mid, DIRECT]}
- {name: mid, type: select, proxies: [leaf]}
- {name: leaf, type: select, proxies: [DIRECT]}
- {name: alone, type: select, proxies: [DIRECT]}
)");
  ASSERT_TRUE(ProxyGroupsDagSort(gs));
  std::vector<std::string> order;
  for (const auto& g : gs) order.emplace_back(g.Get("name")->Text());
  auto pos = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos("leaf"), pos("mid"));
  EXPECT_LT(pos("mid"), pos("top"));

  auto loop = load(R"(
- {name: a, type: select, proxies: [b, DIRECT]}
- {name: b, type: select, proxies: [a]}
- {name: c, type: select, proxies: [a]}
)");
  // c leads into the loop without being part of it, so the message names a and b only.
  auto st = ProxyGroupsDagSort(loop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]");

  auto dup = load("[{name: a, type: select, proxies: [DIRECT]}, {name: a, type: select}]");
  EXPECT_EQ(ProxyGroupsDagSort(dup).error().Text(), "ProxyGroup a: duplicate group name");
  // interval is a list here where a number belongs; only the prefix that names the group is
  // checked.
  auto bad = load("[{name: a, type: select, proxies: DIRECT, interval: [1]}]");
  EXPECT_EQ(ProxyGroupsDagSort(bad).error().Text().rfind("ProxyGroup a: ", 0), 0u);
}

}  // namespace
}  // namespace korvel::outboundgroup
