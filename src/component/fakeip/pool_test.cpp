/*
 * Checks allocation, wrap-around, saved state and cloning of the fake-IP pool, and the three modes
 * of the skip filter. The pool tests call Lookup in a fixed order and compare addresses, since a
 * new name moves the position on by one. A restart is played by letting one pool go out of scope
 * and building another on the same mapStore or cache file; StoreState has to run before that, so
 * that the next pool finds the position.
 */
#include "component/fakeip/pool.hpp"

#include <gtest/gtest.h>

#include <map>

#include "component/fakeip/file_store.hpp"
#include "component/fakeip/skipper.hpp"
#include "rules/parser.hpp"

namespace korvel::fakeip {
namespace {

Prefix P(const char* s) { return *Prefix::Parse(s); }
IpAddr A(const char* s) { return *IpAddr::Parse(s); }

// A store that outlives its pools, as the cache file does.
class mapStore final : public Store {
 public:
  std::optional<IpAddr> GetByHost(const std::string& h) override {
    auto it = hosts.find(h);
    return it == hosts.end() ? std::nullopt : std::optional<IpAddr>(it->second);
  }
  void PutByHost(const std::string& h, const IpAddr& ip) override { hosts[h] = ip; }
  std::optional<std::string> GetByIP(const IpAddr& ip) override {
    auto it = ips.find(ip);
    return it == ips.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void PutByIP(const IpAddr& ip, const std::string& h) override { ips[ip] = h; }
  // The host is read from the ips entry, so hosts is erased first; after ips.erase the iterator is
  // no longer valid. An unknown address changes nothing.
  void DelByIP(const IpAddr& ip) override {
    if (auto it = ips.find(ip); it != ips.end()) {
      hosts.erase(it->second);
      ips.erase(it);
    }
  }
  bool Exist(const IpAddr& ip) override { return ips.count(ip) != 0; }
  void CloneTo(Store&) override {}
  Status FlushFakeIP() override {
    // Counted so that the restore test can tell a kept store from a dropped one. The state keys
    // sit in hosts like ordinary names, so clearing it forgets the saved position too.
    ++flushes;
    hosts.clear();
    ips.clear();
    return Ok();
  }
  std::map<std::string, IpAddr> hosts;
  std::map<IpAddr, std::string> ips;
  int flushes = 0;
};

TEST(FakeIPPool, RangesAndAllocation) {
  struct Case {
    const char* range;
    std::vector<const char*> hosts;  // looked up in order
    std::vector<const char*> want;   // their addresses
    const char* gateway;
    const char* broadcast;
  };
  const Case cases[] = {
      {"198.18.0.1/16", {"a.com", "b.com", "c.com", "A.COM"},
       {"198.18.0.4", "198.18.0.5", "198.18.0.6", "198.18.0.4"}, "198.18.0.1", "198.18.255.255"},
      // A /29 hands out network+4 to network+6, then wraps.
      {"10.0.0.0/29", {"a", "b", "c", "d", "e"},
       {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.4", "10.0.0.5"}, "10.0.0.1", "10.0.0.7"},
      {"fc00::/120", {"x.org", "y.org"}, {"fc00::4", "fc00::5"}, "fc00::1", "fc00::ff"},
  };
  for (const auto& c : cases) {
    auto pool = Pool::New(P(c.range), 1000);
    ASSERT_TRUE(pool) << c.range;
    for (size_t i = 0; i < c.hosts.size(); ++i) {
      EXPECT_EQ((*pool)->Lookup(c.hosts[i]).String(), c.want[i]) << c.range << " " << c.hosts[i];
    }
    EXPECT_EQ((*pool)->Gateway().String(), c.gateway);
    EXPECT_EQ((*pool)->Broadcast().String(), c.broadcast);
  }
  // A /30 ends at network + 3, so network + 4 already lies outside it; the longer prefixes hold
  // fewer addresses still.
  for (const char* bad : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.1/32", "fc00::/127"}) {
    auto pool = Pool::New(P(bad), 1000);
    ASSERT_FALSE(pool) << bad;
    EXPECT_EQ(pool.error().Text(), "ipnet don't have valid ip");
  }
}

TEST(FakeIPPool, WrapTakesAddressesAway) {
  auto pool = *Pool::New(P("10.0.0.0/29"), 1000);
  for (const char* h : {"a", "b", "c", "d"}) pool->Lookup(h);
  // "d" took 10.0.0.4 from "a": the address names the newest host, and "a" asks anew.
  EXPECT_EQ(pool->LookBack(A("10.0.0.4")), "d");
  EXPECT_TRUE(pool->Exist(A("10.0.0.4")));
  EXPECT_FALSE(pool->Exist(A("10.0.0.7")));
  EXPECT_EQ(pool->Lookup("a").String(), "10.0.0.5");
  EXPECT_EQ(pool->LookBack(A("10.0.0.5")), "a");
  ASSERT_TRUE(pool->FlushFakeIP());
  EXPECT_FALSE(pool->LookBack(A("10.0.0.4")));
  // The flush also puts the position back: without that "z" would get 10.0.0.6.
  EXPECT_EQ(pool->Lookup("z").String(), "10.0.0.4");
}

TEST(FakeIPPool, ReservedStateKeysAreNeverHostNames) {
  auto store = std::make_shared<mapStore>();
  auto pool = *Pool::New(P("198.18.0.0/16"), 1000, store);
  pool->Lookup("first.example");
  pool->StoreState();
  // Asking for a reserved key neither returns the saved offset nor overwrites it.
  for (const char* h : {"key-offset-fake-ip", "KEY-Offset-Fake-IP", "key-cycle-fake-ip"}) {
    EXPECT_FALSE(pool->Lookup(h).IsValid()) << h;
  }
  EXPECT_EQ(store->hosts.at("key-offset-fake-ip").String(), "198.18.0.4");
  Skipper s;
  // The filter is in blacklist mode with no matchers, where an ordinary name is not skipped, so
  // true can come from the reserved-key check alone.
  EXPECT_TRUE(s.ShouldSkipped("Key-Offset-Fake-IP"));
  s.Mode = FilterMode::kWhiteList;
  EXPECT_TRUE(s.ShouldSkipped("key-cycle-fake-ip"));
}

TEST(FakeIPPool, RestoreFromPersistentStore) {
  auto store = std::make_shared<mapStore>();
  {
    auto pool = *Pool::New(P("198.18.0.0/16"), 1000, store);
    pool->Lookup("a.example");
    pool->Lookup("b.example");
    pool->StoreState();
  }
  // Restart: mappings and offset survive; allocation continues after the saved offset.
  {
    auto pool = *Pool::New(P("198.18.0.0/16"), 1000, store);
    EXPECT_EQ(pool->Lookup("a.example").String(), "198.18.0.4");
    EXPECT_EQ(pool->Lookup("c.example").String(), "198.18.0.6");
    EXPECT_EQ(pool->LookBack(A("198.18.0.5")), "b.example");
    pool->StoreState();
  }
  EXPECT_EQ(store->flushes, 0);

  struct Case {
    const char* why;
    const char* range;
    std::optional<const char*> offset;  // the saved offset (none: not saved)
    bool flushed;
    const char* next;  // the next address handed out
  };
  const Case cases[] = {
      {"range changed", "10.1.0.0/16", "198.18.0.6", true, "10.1.0.4"},
      // Nothing handed out yet: first - 1 is a valid saved offset.
      {"offset first-1", "198.18.0.0/16", "198.18.0.3", false, "198.18.0.4"},
      // One below first - 1 would hand out the reserved addresses after the gateway.
      {"offset first-2", "198.18.0.0/16", "198.18.0.2", true, "198.18.0.4"},
      {"offset at the broadcast", "198.18.0.0/16", "198.18.255.255", true, "198.18.0.4"},
      {"no offset but mappings", "198.18.0.0/16", std::nullopt, true, "198.18.0.4"},
  };
  // Each row starts from one old mapping, written in both directions, plus the offset if the row
  // has one. The mapping matters for the last row: the empty store used above had no offset either
  // and was not flushed.
  for (const auto& c : cases) {
    auto s = std::make_shared<mapStore>();
    s->PutByIP(A("198.18.0.4"), "old.example");
    s->PutByHost("old.example", A("198.18.0.4"));
    if (c.offset) s->PutByHost("key-offset-fake-ip", A(*c.offset));
    auto pool = *Pool::New(P(c.range), 1000, s);
    EXPECT_EQ(s->flushes, c.flushed ? 1 : 0) << c.why;
    EXPECT_EQ(pool->Lookup("new.example").String(), c.next) << c.why;
  }
}

TEST(FakeIPPool, CloneFromKeepsMappingsAndPosition) {
  auto old = *Pool::New(P("198.18.0.0/16"), 1000);
  old->Lookup("a.example");
  old->Lookup("b.example");
  auto fresh = *Pool::New(P("198.18.0.0/16"), 1000);
  // Copies the mappings and, as the ranges agree, the position 198.18.0.5.
  fresh->CloneFrom(*old);
  EXPECT_EQ(fresh->LookBack(A("198.18.0.5")), "b.example");
  // A new name does not take an address a copied mapping holds.
  EXPECT_EQ(fresh->Lookup("c.example").String(), "198.18.0.6");
  EXPECT_EQ(fresh->LookBack(A("198.18.0.4")), "a.example");
}

TEST(FakeIPPool, CacheFileSurvivesARestart) {
  std::string path = ::testing::TempDir() + "/fakeip-" + std::to_string(::getpid()) + ".db";
  std::remove(path.c_str());
  {
    // Declared before the pools, so it is destroyed after them and the stores they hold.
    cachefile::CacheFile cache(path);
    ASSERT_TRUE(cache.Available());
    auto pool = *Pool::New(P("198.18.0.0/16"), 1000, std::make_shared<FileStore>(cache.FakeIp()));
    EXPECT_EQ(pool->Lookup("a.example").String(), "198.18.0.4");
    // Seen at once, before the write is committed.
    EXPECT_EQ(pool->Lookup("a.example").String(), "198.18.0.4");
    EXPECT_EQ(pool->Lookup("b.example").String(), "198.18.0.5");
    auto six = *Pool::New(P("fc00::/64"), 1000, std::make_shared<FileStore>(cache.FakeIp6()));
    EXPECT_EQ(six->Lookup("a.example").String(), "fc00::4");
    // Both positions are saved before the block ends, since the next block has nothing but the
    // file to read them from.
    pool->StoreState();
    six->StoreState();
  }
  {
    cachefile::CacheFile cache(path);
    auto pool = *Pool::New(P("198.18.0.0/16"), 1000, std::make_shared<FileStore>(cache.FakeIp()));
    EXPECT_EQ(pool->LookBack(A("198.18.0.5")), "b.example");
    EXPECT_EQ(pool->Lookup("c.example").String(), "198.18.0.6");
    // The other family's bucket is apart.
    auto six = *Pool::New(P("fc00::/64"), 1000, std::make_shared<FileStore>(cache.FakeIp6()));
    EXPECT_EQ(six->LookBack(A("fc00::4")), "a.example");
    EXPECT_EQ(six->Lookup("z.example").String(), "fc00::5");
    pool->StoreState();
  }
  {
    // Another range: everything saved is dropped.
    cachefile::CacheFile cache(path);
    auto pool = *Pool::New(P("10.64.0.0/16"), 1000, std::make_shared<FileStore>(cache.FakeIp()));
    EXPECT_FALSE(pool->LookBack(A("198.18.0.5")));
    EXPECT_EQ(pool->Lookup("a.example").String(), "10.64.0.4");
    ASSERT_TRUE(pool->FlushFakeIP());
    EXPECT_FALSE(pool->LookBack(A("10.64.0.4")));
  }
  std::remove(path.c_str());
}

rules::ParseContext noContext() { return {}; }

TEST(FakeIPSkipper, Modes) {
  // The size test comes first because size() - 8 would wrap around for a shorter name. The suffix
  // begins with a dot, so lan.net itself, 7 characters long, does not match.
  struct suffixMatcher final : constant::DomainMatcher {
    bool MatchDomain(std::string_view h) const override {
      return h.size() >= 8 && h.substr(h.size() - 8) == ".lan.net";
    }
  };
  Skipper black;
  black.Host.push_back(std::make_shared<suffixMatcher>());
  EXPECT_TRUE(black.ShouldSkipped("printer.lan.net"));
  EXPECT_FALSE(black.ShouldSkipped("example.com"));
  Skipper white = black;
  white.Mode = FilterMode::kWhiteList;
  EXPECT_FALSE(white.ShouldSkipped("printer.lan.net"));
  EXPECT_TRUE(white.ShouldSkipped("example.com"));

  Skipper byRule;
  byRule.Mode = FilterMode::kRule;
  std::vector<std::string> none;
  auto real = rules::ParseRule("DOMAIN-SUFFIX", "corp.example", "real-ip", none, noContext());
  auto fake = rules::ParseRule("MATCH", "", "fake-ip", none, noContext());
  ASSERT_TRUE(real && fake);
  byRule.Rules = {*real, *fake};
  EXPECT_TRUE(byRule.ShouldSkipped("mail.corp.example"));
  EXPECT_FALSE(byRule.ShouldSkipped("example.com"));
  // Without the MATCH rule example.com meets no rule, and rule mode then does not skip it.
  byRule.Rules = {*real};
  EXPECT_FALSE(byRule.ShouldSkipped("example.com"));
}

}  // namespace
}  // namespace korvel::fakeip
