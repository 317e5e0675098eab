// Rule sets of a million domains:
//   BM_RuleSetMatch   a RULE-SET rule through the tunnel's provider table, on 1 and 8
//                     threads, while the provider's content is swapped every 100 ms; each
//                     match timed alone (p50, p99) and its allocations counted
//   BM_Load/<format>  reading and loading the list from a qbx, text or YAML file: time, and
//                     the heap at its peak and after the load, per domain
// The lists live in KORVEL_RULESET_DIR when set (bench/rules/compare.sh writes them there with
// `korvel_ruleset_bench --write DIR`, beside dnsmasq's and unbound's forms of the same names),
// else in a temporary directory made and removed by the program.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <thread>

#include "common/file.hpp"
#include "domains.hpp"
#include "log/log.hpp"
#include "rules/parser.hpp"
#include "rules/provider/format.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/tunnel.hpp"

// Heap accounting for the load figures and the allocation count of a match: every operator new
// of the program goes through here.
namespace {
std::atomic<int64_t> gHeap{0}, gPeak{0};
thread_local uint64_t tAllocs = 0;
void account(void* p) {
  if (!p) throw std::bad_alloc();
  ++tAllocs;
  int64_t now = gHeap.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void unaccount(void* p) {
  if (p) gHeap.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace
void* operator new(size_t n) {
  void* p = std::malloc(n);
  account(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  unaccount(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

using namespace korvel;
namespace rp = rules::provider;

namespace {

constexpr size_t kDomains = 1'000'000;

std::string dirOrTemp() {
  if (const char* d = std::getenv("KORVEL_RULESET_DIR"); d && *d) return d;
  static std::string made;
  if (made.empty()) {
    const char* base = std::getenv("TMPDIR");
    made = std::string(base && *base ? base : "/tmp") + "/korvel-ruleset-XXXXXX";
    if (!::mkdtemp(made.data())) std::abort();
    std::atexit([] { std::system(("rm -rf '" + made + "'").c_str()); });
  }
  return made;
}

// The names: half written "+.name" (the name and everything under it).
std::vector<std::string> names() {
  std::mt19937_64 rng(20240501);
  std::vector<std::string> out;
  out.reserve(kDomains);
  for (size_t i = 0; i < kDomains; ++i) out.push_back(bench::randomDomain(rng));
  return out;
}

void writeLists(const std::string& dir) {
  auto all = names();
  std::ofstream text(dir + "/list.txt"), yaml(dir + "/list.yaml"), dnsmasq(dir + "/dnsmasq.conf"),
      unbound(dir + "/unbound-zones.conf");
  yaml << "payload:\n";
  for (size_t i = 0; i < all.size(); ++i) {
    std::string entry = i % 2 ? "+." + all[i] : all[i];
    text << entry << "\n";
    yaml << "  - '" << entry << "'\n";
    dnsmasq << "local=/" << all[i] << "/\n";
    unbound << "local-zone: \"" << all[i] << ".\" static\n";
  }
  text.close();
  auto bytes = ReadFile(dir + "/list.txt");
  auto s = rp::LoadStrategy(*bytes, rp::RuleBehavior::Domain, rp::RuleFormat::Text);
  auto qbx = rp::WriteQbxFile(**s);
  std::ofstream(dir + "/list.qbx", std::ios::binary) << *qbx;
  std::ofstream(dir + "/probe") << all[kDomains / 2] << "\n";
}

const std::string& listDir() {
  static std::string dir = [] {
    std::string d = dirOrTemp();
    if (!std::ifstream(d + "/list.qbx")) writeLists(d);
    return d;
  }();
  return dir;
}

// A provider whose content the benchmark replaces.
class Swappable final : public rp::ProviderBase {
 public:
  using ProviderBase::ProviderBase;
  void Give(rp::RuleStrategyPtr s) { swap(std::move(s)); }
  constant::VehicleType VehicleType() const override { return constant::VehicleType::File; }
  boost::asio::awaitable<Status> Initial() override { co_return Ok(); }
  boost::asio::awaitable<Status> Update() override { co_return Ok(); }
  boost::asio::awaitable<Status> SideUpdate(std::string) override { co_return Ok(); }
  void Close() override {}
};

struct MatchFixture {
  boost::asio::io_context io;
  tunnel::TunnelImpl tunnel{io.get_executor()};
  std::shared_ptr<Swappable> provider;
  constant::RulePtr rule;
  std::vector<constant::Metadata> probes;
  std::atomic<uint64_t> swaps{0};

  MatchFixture() {
    log::SetLevel(log::Level::kWarning);
    auto bytes = ReadFile(listDir() + "/list.qbx");
    auto a = rp::LoadStrategy(*bytes, rp::RuleBehavior::Domain, rp::RuleFormat::Qbx);
    auto b = rp::LoadStrategy(*bytes, rp::RuleBehavior::Domain, rp::RuleFormat::Qbx);
    provider = std::make_shared<Swappable>("big", rp::RuleBehavior::Domain, rp::ProviderEnv{});
    provider->Give(*a);
    tunnel.UpdateRules({}, {}, {{"big", provider}});
    rules::ParseContext ctx;
    ctx.Providers = [this](std::string_view n, constant::Metadata& m,
                           const constant::RuleMatchHelper& h) {
      return tunnel.MatchRuleProvider(n, m, h);
    };
    rule = *rules::ParseRule("RULE-SET", "big", "P", {}, ctx);
    std::mt19937_64 rng(7);
    auto all = names();
    for (int i = 0; i < 1 << 16; ++i) {
      constant::Metadata m;
      m.Host = i % 2 ? "www." + all[rng() % all.size()] : bench::randomDomain(rng);
      probes.push_back(std::move(m));
    }
    // The swapper: the two sets in turn, every 100 ms, for the program's life.
    std::thread([this, sets = std::vector<rp::RuleStrategyPtr>{*a, *b}] {
      for (size_t i = 1;; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        provider->Give(sets[i % 2]);
        swaps.fetch_add(1);
      }
    }).detach();
  }
};

MatchFixture& matchFixture() {
  static MatchFixture* f = new MatchFixture();
  return *f;
}

void BM_RuleSetMatch(benchmark::State& state) {
  MatchFixture& f = matchFixture();
  // Latency histogram in nanoseconds (the last bucket holds everything from 20 us on).
  std::vector<uint32_t> hist(20001, 0);
  const constant::RuleMatchHelper helper;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  uint64_t hits = 0;
  uint64_t swapsBefore = f.swaps.load();
  uint64_t allocsBefore = tAllocs;
  for (auto _ : state) {
    constant::Metadata& m = f.probes[i++ & 0xffff];
    auto t0 = std::chrono::steady_clock::now();
    bool hit = f.rule->Match(m, helper).Matched;
    auto t1 = std::chrono::steady_clock::now();
    hits += hit;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    ++hist[std::min<int64_t>(ns, 20000)];
  }
  uint64_t allocs = tAllocs - allocsBefore;
  auto pct = [&](double q) {
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(state.iterations()));
    uint64_t seen = 0;
    for (size_t b = 0; b < hist.size(); ++b) {
      seen += hist[b];
      if (seen > want) return static_cast<double>(b);
    }
    return 20000.0;
  };
  using benchmark::Counter;
  state.counters["p50_ns"] = Counter(pct(0.50), Counter::kAvgThreads);
  state.counters["p99_ns"] = Counter(pct(0.99), Counter::kAvgThreads);
  state.counters["allocs_per_match"] =
      Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()), Counter::kAvgThreads);
  state.counters["hit_ratio"] =
      Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()), Counter::kAvgThreads);
  state.counters["swaps"] = Counter(static_cast<double>(f.swaps.load() - swapsBefore), Counter::kAvgThreads);
}
BENCHMARK(BM_RuleSetMatch)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

void BM_Load(benchmark::State& state) {
  static const char* kFiles[] = {"list.qbx", "list.txt", "list.yaml"};
  static const rp::RuleFormat kFormats[] = {rp::RuleFormat::Qbx, rp::RuleFormat::Text, rp::RuleFormat::Yaml};
  log::SetLevel(log::Level::kWarning);
  std::string path = listDir() + "/" + kFiles[state.range(0)];
  double peak = 0, resident = 0;
  size_t count = 0;
  for (auto _ : state) {
    int64_t base = gHeap.load();
    gPeak.store(base);
    rp::RuleStrategyPtr s;
    {
      auto bytes = ReadFile(path);  // as a file vehicle reads it; gone once parsed
      auto r = rp::LoadStrategy(*bytes, rp::RuleBehavior::Domain, kFormats[state.range(0)]);
      if (!r) std::abort();
      s = std::move(*r);
    }
    peak = static_cast<double>(gPeak.load() - base);
    resident = static_cast<double>(gHeap.load() - base);
    count = s->Count();
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(count);
  state.counters["peak_B_per_domain"] = peak / static_cast<double>(kDomains);
  state.counters["resident_B_per_domain"] = resident / static_cast<double>(kDomains);
}
BENCHMARK(BM_Load)->DenseRange(0, 2)->ArgNames({"qbx0_text1_yaml2"})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    writeLists(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
