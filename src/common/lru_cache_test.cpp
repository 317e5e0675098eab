/*
 * Tests LruCache through its public calls: size bound, age limits, stale reads, in-place updates,
 * copying and use from several threads. Tests that depend on time pass a Now function that reads a
 * FakeClock, so they add to the clock and need no sleeping. Evictions are observed through OnEvict
 * callbacks that write into locals of the test, and recency through Range, which is expected to
 * visit the least recently used entry first.
 */
#include "common/lru_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // Starts far from LruTime{}, which the cache takes as "never expires", so that a computed expiry
  // such as t - 1s cannot be mistaken for it.
  LruTime t = LruTime{} + std::chrono::hours(24 * 365 * 50);
  // The lambda holds a pointer to this clock and reads t on every call, so later changes to t are
  // seen. The clock must outlive any cache that uses it.
  std::function<LruTime()> fn() {
    return [this] { return t; };
  }
};

std::vector<int> keysOldestFirst(const LruCache<int, std::string>& c) {
  std::vector<int> keys;
  c.Range([&](const int& k, const std::string&, LruTime) { keys.push_back(k); });
  return keys;
}

TEST(LruCache, SizeBoundEvictsLeastRecentlyUsed) {
  std::vector<std::pair<int, std::string>> evicted;
  LruOptions<int, std::string> o;
  o.MaxSize = 3;
  o.OnEvict = [&](const int& k, const std::string& v) { evicted.emplace_back(k, v); };
  LruCache<int, std::string> c(o);
  c.Set(1, "a");
  c.Set(2, "b");
  c.Set(3, "c");
  EXPECT_EQ(c.Get(1), "a");  // 1 is now the most recent; 2 the least
  // A fourth key exceeds MaxSize 3. The order is 2, 3, 1 by now, so 2 goes rather than 1, the
  // first one inserted.
  c.Set(4, "d");
  EXPECT_FALSE(c.Exist(2));
  EXPECT_EQ(c.Len(), 3u);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], (std::pair<int, std::string>{2, "b"}));
  EXPECT_EQ(keysOldestFirst(c), (std::vector<int>{3, 1, 4}));

  // Overwriting refreshes recency and does not evict; Exist and Peek do not touch recency.
  c.Set(3, "C");
  EXPECT_TRUE(c.Exist(1));
  EXPECT_EQ(c.Peek(1), "a");
  EXPECT_EQ(keysOldestFirst(c), (std::vector<int>{1, 4, 3}));
  // The order is 1, 4, 3, so 1 is evicted although Exist and Peek have just looked at it.
  c.Set(5, "e");
  EXPECT_FALSE(c.Exist(1));
  EXPECT_EQ(c.Get(3), "C");

  EXPECT_TRUE(c.Delete(3));
  EXPECT_FALSE(c.Delete(3));
  EXPECT_EQ(evicted.size(), 2u);  // Delete is not an eviction
  c.Clear();
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_FALSE(c.Get(4));
}

TEST(LruCache, UnboundedKeepsEverything) {
  LruCache<int, int> c;
  // Key 0 is the oldest entry throughout the loop, so it would be the first one lost if the
  // default options had a bound.
  for (int i = 0; i < 10000; ++i) c.Set(i, i * 2);
  EXPECT_EQ(c.Len(), 10000u);
  EXPECT_EQ(c.Get(0), 0);
  EXPECT_EQ(c.Get(9999), 19998);
}

TEST(LruCache, MaxAgeExpiresWithoutStale) {
  FakeClock clock;
  int evictions = 0;
  LruOptions<std::string, int> o;
  o.MaxAge = 600;
  o.Now = clock.fn();
  o.OnEvict = [&](const std::string&, const int&) { ++evictions; };
  LruCache<std::string, int> c(o);
  c.Set("k", 1);
  auto e = c.GetWithExpire("k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Value, 1);
  // MaxAge counts seconds: 600 gives an expiry 600 s after the Set.
  EXPECT_EQ(e->Expires, clock.t + 600s);

  clock.t += 599s;
  EXPECT_TRUE(c.Exist("k"));
  EXPECT_EQ(c.Get("k"), 1);  // no age update: still expires at +600s
  // The clock now stands exactly on the expiry, and the entry already counts as expired at that
  // instant.
  clock.t += 1s;
  EXPECT_FALSE(c.Exist("k"));
  EXPECT_FALSE(c.Peek("k"));
  EXPECT_EQ(c.Len(), 1u);  // looked at, not yet dropped
  // Unlike Exist and Peek, Get removes the expired entry, and that removal is reported to OnEvict.
  EXPECT_FALSE(c.Get("k"));
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(evictions, 1);

  // An explicit expiry overrides MaxAge; LruTime{} never expires.
  c.SetWithExpire("forever", 2, LruTime{});
  c.SetWithExpire("soon", 3, clock.t + 5s);
  c.Set("aged", 4);
  clock.t += 10s;
  // After 10 s only "soon" (5 s) has run out; "aged" took its 600 s from MaxAge.
  EXPECT_EQ(c.PurgeExpired(), 1u);
  EXPECT_EQ(c.Get("forever"), 2);
  EXPECT_EQ(c.Get("aged"), 4);
  clock.t += 1000s;
  EXPECT_EQ(c.PurgeExpired(), 1u);
  EXPECT_EQ(c.Get("forever"), 2);
}

TEST(LruCache, UpdateAgeOnGetRestartsTheAge) {
  FakeClock clock;
  LruOptions<int, int> o;
  o.MaxAge = 10;
  o.UpdateAgeOnGet = true;
  o.Now = clock.fn();
  LruCache<int, int> c(o);
  c.Set(1, 1);
  c.Set(2, 2);
  for (int i = 0; i < 5; ++i) {
    // Five steps of 8 s make 40 s, four times MaxAge, so key 1 survives only because its reads
    // restart the age. Key 2 is not read and has expired by the end.
    clock.t += 8s;
    EXPECT_EQ(c.Get(1), 1) << i;  // each read pushes expiry 10 s ahead
  }
  EXPECT_FALSE(c.Get(2));
  EXPECT_EQ(c.GetWithExpire(1)->Expires, clock.t + 10s);
  // Peek and Exist do not restart it.
  clock.t += 8s;
  EXPECT_TRUE(c.Peek(1));
  clock.t += 8s;
  // 16 s have passed since the last Get. Had the Peek at 8 s restarted the age, the entry would
  // live until 18 s.
  EXPECT_FALSE(c.Exist(1));

  // With Stale, reading an expired entry returns it but does not make it fresh again.
  o.Stale = true;
  LruCache<int, int> stale(o);
  stale.Set(1, 1);
  clock.t += 11s;
  auto e = stale.GetWithExpire(1);
  ASSERT_TRUE(e);
  EXPECT_LT(e->Expires, clock.t);
  // The second read shows that the first one did not move the expiry forward.
  EXPECT_LT(stale.GetWithExpire(1)->Expires, clock.t);
}

TEST(LruCache, StaleReturnsExpiredEntriesWithTheirExpiry) {
  FakeClock clock;
  int evictions = 0;
  LruOptions<std::string, int> o;
  o.MaxSize = 2;
  o.Stale = true;
  o.Now = clock.fn();
  o.OnEvict = [&](const std::string&, const int&) { ++evictions; };
  LruCache<std::string, int> c(o);
  LruTime expires = clock.t + 30s;
  c.SetWithExpire("q", 7, expires);
  clock.t += 1h;
  auto e = c.GetWithExpire("q");
  ASSERT_TRUE(e);  // served although expired, so the caller can answer and refresh
  EXPECT_EQ(e->Value, 7);
  EXPECT_EQ(e->Expires, expires);
  EXPECT_LT(e->Expires, clock.t);
  EXPECT_TRUE(c.Exist("q"));
  // With Stale set, purging leaves expired entries in place.
  EXPECT_EQ(c.PurgeExpired(), 0u);
  EXPECT_EQ(evictions, 0);
  // The refresh replaces it.
  c.SetWithExpire("q", 8, clock.t + 30s);
  EXPECT_EQ(c.GetWithExpire("q")->Expires, clock.t + 30s);
  // Only the size bound removes entries.
  c.SetWithExpire("r", 1, clock.t - 1s);
  // The third key exceeds MaxSize 2 and pushes out "q", the oldest, although "r" and "s" are the
  // expired ones.
  c.SetWithExpire("s", 1, clock.t - 1s);
  EXPECT_FALSE(c.Exist("q"));
  EXPECT_EQ(evictions, 1);
}

TEST(LruCache, ComputeCountsAtomically) {
  LruOptions<int, uint8_t> o;
  o.MaxSize = 128;
  LruCache<int, uint8_t> c(o);
  auto bump = [](const uint8_t* old) -> uint8_t {
    if (!old) return 1;
    return *old >= 6 ? 6 : static_cast<uint8_t>(*old + 1);
  };
  std::vector<std::thread> threads;
  // Each key gets 2000 calls, far more than the 6 at which bump stops counting.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Compute(i % 2, bump);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Get(0), 6);
  EXPECT_EQ(c.Get(1), 6);

  LruCache<int, int> sum;
  std::vector<std::thread> adders;
  for (int t = 0; t < 8; ++t)
    adders.emplace_back([&] {
      // This count has no ceiling, so a single lost update among the 8 * 500 calls would leave it
      // below 4000.
      for (int i = 0; i < 500; ++i) sum.Compute(0, [](const int* v) { return v ? *v + 1 : 1; });
    });
  for (auto& t : adders) t.join();
  EXPECT_EQ(sum.Get(0), 4000);
}

TEST(LruCache, CloneToKeepsRecencyAndExpiry) {
  FakeClock clock;
  LruOptions<int, std::string> o;
  o.Now = clock.fn();
  LruCache<int, std::string> from(o);
  from.Set(1, "a");
  from.SetWithExpire(2, "b", clock.t + 5s);
  from.Set(3, "c");
  from.Get(1);  // order oldest first: 2, 3, 1

  LruOptions<int, std::string> small = o;
  small.MaxSize = 2;
  LruCache<int, std::string> to(small);
  // Key 9 is in the target beforehand and must be gone after the copy.
  to.Set(9, "z");
  from.CloneTo(to);
  // The target's bound applies and the most recent entries survive.
  EXPECT_EQ(keysOldestFirst(to), (std::vector<int>{3, 1}));

  LruCache<int, std::string> all(o);
  from.CloneTo(all);
  EXPECT_EQ(keysOldestFirst(all), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(all.GetWithExpire(2)->Expires, clock.t + 5s);
  from.CloneTo(from);  // harmless
  EXPECT_EQ(from.Len(), 3u);
}

TEST(LruCache, EvictionCallbackMayReenterTheCache) {
  LruCache<int, int>* self = nullptr;
  std::vector<int> seen;
  LruOptions<int, int> o;
  o.MaxSize = 1;
  // Calling Len from the callback would hang if the cache ran it while holding a non-recursive
  // lock. The recorded length of 1 shows that key 1 has already left and key 2 is in.
  o.OnEvict = [&](const int& k, const int&) {
    seen.push_back(k);
    seen.push_back(static_cast<int>(self->Len()));
  };
  LruCache<int, int> c(o);
  self = &c;
  c.Set(1, 1);
  c.Set(2, 2);
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));
}

TEST(LruCache, ConcurrentUseStaysConsistent) {
  LruOptions<int, int> o;
  o.MaxSize = 64;
  LruCache<int, int> c(o);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Keys cover 0 to 199, well over MaxSize 64, so evictions run alongside the reads. A key
        // is only ever stored with the value k * 10, which lets a reader check a hit without
        // knowing who wrote it.
        int k = (i * 7 + t) % 200;
        if (i % 3 == 0) {
          c.Set(k, k * 10);
        } else if (auto v = c.Get(k); v && *v != k * 10) {
          ++mismatches;
        }
        if (i % 97 == 0) c.Delete(k);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(c.Len(), 64u);
}

}  // namespace
}  // namespace korvel
