/*
 * Tests how host values are built from texts, how a search walks the table and the system hosts
 * file, and how the process-wide lookups consult the table before a resolver. The settings
 * involved belong to the whole process, so each test that changes them holds a HostsGuard. The
 * lookup tests install a RecordingResolver as the default; its list of questions shows whether the
 * table answered a name or passed it on.
 */
#include "component/resolver/hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>

#include "component/resolver/resolver.hpp"

namespace korvel::resolver {
namespace {
namespace net = boost::asio;

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// Runs every entry through NewHostValue, so a single text may become an address or an alias, while
// several must all be addresses. A failed expectation prints the key concerned.
std::shared_ptr<HostsTable> table(
    std::initializer_list<std::pair<std::string, std::vector<std::string>>> entries) {
  auto t = std::make_shared<HostsTable>();
  for (const auto& [k, v] : entries) {
    auto hv = NewHostValue(v);
    EXPECT_TRUE(hv) << k;
    EXPECT_TRUE(t->Insert(k, *hv)) << k;
  }
  return t;
}

// Restores the process-wide hosts state a test changes.
struct HostsGuard {
  // Also runs when an ASSERT leaves the test early, so a failing test does not pass its table,
  // switches or resolver on to the next. It sets fixed defaults rather than the values found at
  // the start.
  ~HostsGuard() {
    SetHosts(nullptr);
    SetUseSystemHosts(true);
    SetSystemHostsPath("/etc/hosts");
    SetIPv6Disabled(false);
    SetDefault(nullptr);
  }
};

TEST(HostValue, BuildsFromTexts) {
  struct Case {
    std::vector<std::string> in;
    std::string err;  // empty: success
    bool domain = false;
    std::vector<std::string> ips;
    std::string name;
  };
  // The same "example.com" that is an alias when alone is an error inside a list, and the message
  // quotes it. "intranet" has no dot and fails, while "example.com." only loses its outer dot.
  const Case cases[] = {
      {{}, "value is empty", false, {}, ""},
      {{"10.0.0.1"}, "", false, {"10.0.0.1"}, ""},
      {{"::ffff:10.0.0.1"}, "", false, {"10.0.0.1"}, ""},
      {{"2001:db8::1"}, "", false, {"2001:db8::1"}, ""},
      {{"example.com."}, "", true, {}, "example.com"},
      {{".a.example.com"}, "", true, {}, "a.example.com"},
      {{"intranet"}, "invalid domain", false, {}, ""},
      {{"lan"}, "invalid domain", false, {}, ""},
      {{"10.0.0.1", "2001:db8::2"}, "", false, {"10.0.0.1", "2001:db8::2"}, ""},
      {{"10.0.0.1", "example.com"}, "invalid IP address \"example.com\"", false, {}, ""},
  };
  for (const auto& c : cases) {
    // The first row has no texts, so in[0] may not be read for it.
    SCOPED_TRACE(c.in.empty() ? std::string("(empty)") : c.in[0]);
    auto v = NewHostValue(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->IsDomain, c.domain);
    EXPECT_EQ(v->Domain, c.name);
    std::vector<std::string> got;
    for (const auto& a : v->IPs) got.push_back(a.String());
    EXPECT_EQ(got, c.ips);
  }
  auto alias = NewHostValue({"example.com"});
  ASSERT_TRUE(alias);
  EXPECT_TRUE(Is(alias->RandIP().error(), kErrHostValueType));
  auto two = NewHostValue({"10.0.0.1", "10.0.0.2"});
  // The pick is random, so the loop checks only that each of 20 draws comes from the list, not
  // that both addresses turn up.
  for (int i = 0; i < 20; ++i) {
    auto r = two->RandIP();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == ip("10.0.0.1") || *r == ip("10.0.0.2"));
  }
}

TEST(SearchHosts, FollowsAliasesAndStopsOnLoops) {
  HostsGuard g;
  SetUseSystemHosts(false);
  SetHosts(table({{"a.test", {"b.test"}},
                  {"b.test", {"10.0.0.1", "10.0.0.2"}},
                  {"+.wild.test", {"10.0.0.3"}},
                  {"dangling.test", {"elsewhere.example"}},
                  // Matches its own target: a table built by hand may hold such a loop.
                  {"*.loop.test", {"x.loop.test"}}}));

  // Capitals in the query must not matter. a.test leads to b.test in one hop, and the addresses
  // keep their configured order.
  auto a = SearchHosts("A.Test");
  ASSERT_TRUE(a.Value);
  EXPECT_TRUE(a.Found);
  ASSERT_EQ(a.Value->IPs.size(), 2u);
  EXPECT_EQ(a.Value->IPs[0], ip("10.0.0.1"));

  // With an alias wanted the search stops at the first entry and does not go on to the addresses
  // of b.test.
  auto aliasWanted = SearchHosts("a.test", true);
  ASSERT_TRUE(aliasWanted.Found);
  EXPECT_EQ(aliasWanted.Value->Domain, "b.test");
  // An address entry asked for as an alias: the value comes back, not found.
  auto ipAsAlias = SearchHosts("b.test", true);
  ASSERT_TRUE(ipAsAlias.Value);
  EXPECT_FALSE(ipAsAlias.Found);

  // The "+." pattern matches wild.test itself as well as a name two levels below it.
  EXPECT_TRUE(SearchHosts("wild.test").Found);
  EXPECT_TRUE(SearchHosts("x.y.wild.test").Found);

  // The target has no entry, so the chain ends at once and hands back the alias, which a caller
  // can still resolve elsewhere.
  auto dangling = SearchHosts("dangling.test");
  ASSERT_TRUE(dangling.Value);
  EXPECT_FALSE(dangling.Found);
  EXPECT_EQ(dangling.Value->Domain, "elsewhere.example");

  // Each hop finds the same entry again. After 32 follow-ups (kMaxAliasHops) the search gives up
  // and returns the alias as not found, instead of running forever.
  auto loop = SearchHosts("x.loop.test");
  ASSERT_TRUE(loop.Value);
  EXPECT_FALSE(loop.Found);

  EXPECT_FALSE(SearchHosts("other.test").Value);
  EXPECT_FALSE(SearchHosts("").Value);
}

TEST(SearchHosts, ReadsTheSystemHostsFileForNamesWithoutEntry) {
  HostsGuard g;
  // mkstemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/korvel-hosts-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream f(path);
    // The lines cover a tab separator, capitals, a trailing comment, a repeated address, a first
    // field that is no address, and an address without a name.
    f << "# comment line\n"
         "10.1.0.1\tsys.test  Alias.Test # trailing comment\n"
         "2001:db8::9 sys.test\n"
         "10.1.0.1 sys.test\n"
         "not-an-ip broken.test\n"
         "10.1.0.2\n";
  }
  // Setting the path drops the parsed snapshot and the time of the next check, so the first search
  // to reach the file reads it at once instead of waiting out the five-second interval.
  SetSystemHostsPath(path);
  SetHosts(table({{"sys.test", {"10.9.9.9"}}}));

  // The table wins over the file.
  auto t = SearchHosts("sys.test");
  ASSERT_TRUE(t.Found);
  EXPECT_EQ(t.Value->IPs, std::vector<IpAddr>{ip("10.9.9.9")});

  SetHosts(nullptr);
  auto s = SearchHosts("SYS.test");
  ASSERT_TRUE(s.Found);
  EXPECT_EQ(s.Value->IPs, (std::vector<IpAddr>{ip("10.1.0.1"), ip("2001:db8::9")}));
  EXPECT_TRUE(SearchHosts("alias.test").Found);
  // A line whose first field does not parse is skipped whole, so its name stays unknown.
  EXPECT_FALSE(SearchHosts("broken.test").Value);
  EXPECT_FALSE(SearchHosts("sys.test", true).Value);  // the file holds no aliases

  SetUseSystemHosts(false);
  // The switch is read on each search, so names already parsed from the file vanish immediately.
  EXPECT_FALSE(SearchHosts("sys.test").Value);
  std::remove(path);
}

// Records what reaches the resolver behind the hosts table.
class RecordingResolver final : public Resolver {
 public:
  net::awaitable<Result<std::vector<IpAddr>>> LookupIP(const constant::Context&, std::string host,
                                                       Family family) override {
    Asked.emplace_back(host, family);
    co_return std::vector<IpAddr>{ip("192.0.2.1")};
  }
  std::string Name() const override { return "recording"; }
  std::vector<std::pair<std::string, Family>> Asked;
};

// Runs one lookup to its end on a private io_context. The coroutine refers to the locals here,
// which works because run() returns only when no work is left, before they are destroyed.
Result<std::vector<IpAddr>> lookup(const ResolverPtr& r, std::string host, Family f) {
  net::io_context io;
  std::optional<Result<std::vector<IpAddr>>> out;
  auto ctx = constant::Context::WithTimeout(std::chrono::seconds(5));
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { out.emplace(co_await r->LookupIP(ctx, host, f)); },
      net::detached);
  io.run();
  return std::move(*out);
}

TEST(ProcessLookups, ConsultTheHostsTableFirst) {
  HostsGuard g;
  SetUseSystemHosts(false);
  auto inner = std::make_shared<RecordingResolver>();
  SetDefault(inner);
  SetHosts(table({{"v4.test", {"10.0.0.1"}},
                  {"dual.test", {"10.0.0.2", "2001:db8::2"}},
                  {"alias.test", {"real.example"}}}));
  ResolverPtr r = Default();
  EXPECT_EQ(r, Default());  // stable until the slot is set again
  // This test sets no direct resolver, and Direct() is expected to give the default one then.
  EXPECT_EQ(Direct(), Default());

  struct Case {
    std::string host;
    Family family;
    std::vector<std::string> want;
    std::string asked;  // the name that reached the resolver behind; empty: none
  };
  // An alias is resolved through its target: alias.test reaches the resolver as real.example, and
  // that answer is returned.
  const Case cases[] = {
      {"v4.test", Family::kAny, {"10.0.0.1"}, ""},
      {"V4.TEST", Family::kV4, {"10.0.0.1"}, ""},
      // No address of the asked family in the entry: the resolver is asked.
      {"v4.test", Family::kV6, {"192.0.2.1"}, "v4.test"},
      {"dual.test", Family::kAny, {"10.0.0.2", "2001:db8::2"}, ""},
      {"dual.test", Family::kV6, {"2001:db8::2"}, ""},
      {"alias.test", Family::kAny, {"192.0.2.1"}, "real.example"},
      {"nothere.test", Family::kAny, {"192.0.2.1"}, "nothere.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The list grows with every question, so it is emptied to let each row count only its own.
    inner->Asked.clear();
    auto got = lookup(r, c.host, c.family);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.String());
    EXPECT_EQ(texts, c.want);
    if (c.asked.empty()) {
      EXPECT_TRUE(inner->Asked.empty());
    } else {
      ASSERT_EQ(inner->Asked.size(), 1u);
      EXPECT_EQ(inner->Asked[0].first, c.asked);
    }
  }

  // The system resolver's slot is wrapped too.
  SetDefault(nullptr);
  auto sys = lookup(Default(), "v4.test", Family::kAny);
  ASSERT_TRUE(sys);
  EXPECT_EQ(*sys, std::vector<IpAddr>{ip("10.0.0.1")});
}

TEST(ProcessLookups, IPv6SwitchAppliesToHostsEntriesToo) {
  HostsGuard g;
  SetUseSystemHosts(false);
  auto inner = std::make_shared<RecordingResolver>();
  SetDefault(inner);
  SetHosts(table({{"dual.test", {"10.0.0.2", "2001:db8::2"}}}));
  SetIPv6Disabled(true);

  // The entry does hold 2001:db8::2, yet a request for IPv6 alone must fail rather than return it.
  auto v6 = lookup(Default(), "dual.test", Family::kV6);
  ASSERT_FALSE(v6);
  EXPECT_TRUE(Is(v6.error(), kErrIPv6Disabled));
  // A request for either family still succeeds, with the IPv6 address filtered out.
  auto any = lookup(Default(), "dual.test", Family::kAny);
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, std::vector<IpAddr>{ip("10.0.0.2")});
  auto other = lookup(Default(), "other.test", Family::kAny);
  ASSERT_TRUE(other);
  // The list is not cleared between the three lookups, so a size of one also shows that neither
  // dual.test request reached the resolver. The one that did was narrowed from kAny to kV4.
  ASSERT_EQ(inner->Asked.size(), 1u);
  EXPECT_EQ(inner->Asked[0].second, Family::kV4);
}

}  // namespace
}  // namespace korvel::resolver
