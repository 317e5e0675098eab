// LRU cache throughput against a plain locked hash map (the floor: one lock and one lookup),
// single-threaded and with 8 threads sharing one cache; and address parsing and printing.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/addr.hpp"
#include "common/lru_cache.hpp"

namespace {

using korvel::IpAddr;
using korvel::LruCache;
using korvel::LruOptions;

// This is both the cache bound and the number of prefilled entries. The address list is twice as
// long, so its upper half starts out absent.
constexpr int kKeys = 4096;

// Keys as the fake-IP store and the DNS cache use them.
std::vector<IpAddr> makeAddrs() {
  std::vector<IpAddr> v;
  for (int i = 0; i < 2 * kKeys; ++i) v.push_back(IpAddr::FromV4Uint(0xC6120000u + i));
  return v;
}
// Initialised once and only read afterwards, so the benchmark threads can index it without a lock.
const std::vector<IpAddr>& addrs() {
  static const auto v = makeAddrs();
  return v;
}

// Filled exactly to its bound with the lower half of the addresses. BM_LruSetEvicting writes to
// this same cache, so BM_LruGetHit has to run first, as registration order has it, for its lookups
// to hit.
LruCache<IpAddr, std::string>& sharedLru() {
  static auto* c = [] {
    LruOptions<IpAddr, std::string> o;
    o.MaxSize = kKeys;
    auto* cache = new LruCache<IpAddr, std::string>(o);
    for (int i = 0; i < kKeys; ++i) cache->Set(addrs()[i], "host-" + std::to_string(i));
    return cache;
  }();
  return *c;
}

struct LockedMap {
  std::mutex mu;
  std::unordered_map<IpAddr, std::string> map;
  // Returns a copy, because a reference into the map could be changed by another thread once the
  // lock is released.
  std::optional<std::string> Get(const IpAddr& k) {
    std::lock_guard lock(mu);
    auto it = map.find(k);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  void Set(const IpAddr& k, std::string v) {
    std::lock_guard lock(mu);
    map[k] = std::move(v);
  }
};

LockedMap& sharedMap() {
  static auto* m = [] {
    auto* map = new LockedMap;
    for (int i = 0; i < kKeys; ++i) map->Set(addrs()[i], "host-" + std::to_string(i));
    return map;
  }();
  return *m;
}

void BM_LruGetHit(benchmark::State& state) {
  auto& c = sharedLru();
  // Threads start 977 keys apart so that they do not ask for the same key in step: thread 7 starts
  // at 6,839, which wraps to key 2,743.
  size_t i = state.thread_index() * 977;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Get(addrs()[i++ % kKeys]));
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used so that time spent blocked on a lock counts.
BENCHMARK(BM_LruGetHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_MapGetHit(benchmark::State& state) {
  auto& m = sharedMap();
  size_t i = state.thread_index() * 977;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(addrs()[i++ % kKeys]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetHit)->Threads(1)->Threads(8)->UseRealTime();

// Half of the keys are outside the bound, so every other Set evicts.
void BM_LruSetEvicting(benchmark::State& state) {
  auto& c = sharedLru();
  size_t i = state.thread_index() * 977;
  const std::string value = "host.example.com";
  for (auto _ : state) {
    c.Set(addrs()[i++ % (2 * kKeys)], value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruSetEvicting)->Threads(1)->Threads(8)->UseRealTime();

// The map has no bound: the first pass over the upper half inserts, growing it to 8,192 entries,
// and later writes only overwrite.
void BM_MapSet(benchmark::State& state) {
  auto& m = sharedMap();
  size_t i = state.thread_index() * 977;
  const std::string value = "host.example.com";
  for (auto _ : state) {
    m.Set(addrs()[i++ % (2 * kKeys)], value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapSet)->Threads(1)->Threads(8)->UseRealTime();

// 90 % reads, 10 % writes, with expiry on (the clock is read for every entry).
void BM_LruMixedWithExpiry(benchmark::State& state) {
  // A cache of its own, shared by the threads of this benchmark. It starts empty, so early reads
  // miss.
  static auto* c = [] {
    LruOptions<IpAddr, std::string> o;
    o.MaxSize = kKeys;
    o.MaxAge = 600;
    return new LruCache<IpAddr, std::string>(o);
  }();
  size_t i = state.thread_index() * 977;
  const std::string value = "host.example.com";
  for (auto _ : state) {
    const IpAddr& k = addrs()[i % (2 * kKeys)];
    // Writes happen only at multiples of 10, which are even, and wrapping at 8,192 keeps them
    // even: i = 8,200 writes key 8. Only the 4,096 even positions are ever stored, so reads at odd
    // positions miss.
    if (i % 10 == 0) {
      c->Set(k, value);
    } else {
      benchmark::DoNotOptimize(c->Get(k));
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruMixedWithExpiry)->Threads(1)->Threads(8)->UseRealTime();

void BM_IpAddrParseV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IpAddr::Parse("198.18.12.34"));
}
BENCHMARK(BM_IpAddrParseV4);

void BM_IpAddrParseV6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IpAddr::Parse("2001:db8:85a3::8a2e:370:7334"));
}
BENCHMARK(BM_IpAddrParseV6);

void BM_IpAddrStringV6(benchmark::State& state) {
  // Parsed once outside the loop, so only printing is timed. The address has two zero groups,
  // which the text form shortens to "::".
  IpAddr ip = *IpAddr::Parse("2001:db8:85a3::8a2e:370:7334");
  for (auto _ : state) benchmark::DoNotOptimize(ip.String());
}
BENCHMARK(BM_IpAddrStringV6);

}  // namespace

BENCHMARK_MAIN();
