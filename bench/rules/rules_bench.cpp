// Rule matching as the tunnel does it (first matching rule of a list) against the same
// domain/CIDR content held in a DomainSet + IpCidrSet, from 1k to 100k rules; and building
// a DomainSet of 500k domains (time and bytes per domain).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "domains.hpp"
#include "component/cidr/ip_cidr_set.hpp"
#include "component/trie/domain_set.hpp"
#include "component/trie/domain_trie.hpp"
#include "platform/process/process.hpp"
#include "rules/parser.hpp"

using namespace korvel;

namespace {

using bench::randomDomain;
using bench::randomLabel;

struct Corpus {
  std::vector<std::string> lines;    // the rule list
  std::vector<std::string> domains;  // DOMAIN and DOMAIN-SUFFIX payloads ("+." for suffix)
  std::vector<std::string> cidrs;
  std::vector<constant::Metadata> probes;  // half hit a random rule, half miss
};

Corpus makeCorpus(size_t n) {
  std::mt19937_64 rng(n);
  Corpus c;
  std::vector<std::string> hitHosts;
  std::vector<IpAddr> hitIps;
  for (size_t i = 0; i < n; ++i) {
    unsigned kind = rng() % 100;
    if (kind < 30) {
      std::string d = randomDomain(rng);
      c.lines.push_back("DOMAIN," + d + ",P");
      c.domains.push_back(d);
      hitHosts.push_back(d);
    } else if (kind < 60) {
      std::string d = randomDomain(rng);
      c.lines.push_back("DOMAIN-SUFFIX," + d + ",P");
      c.domains.push_back("+." + d);
      hitHosts.push_back("www." + d);
    } else if (kind < 62) {
      c.lines.push_back("DOMAIN-KEYWORD," + randomLabel(rng, 8, 10) + ",P");
    } else if (kind < 90) {
      uint32_t base = static_cast<uint32_t>(rng()) & 0xffffff00u;
      IpAddr a = IpAddr::FromV4Uint(base);
      std::string p = a.String() + "/24";
      c.lines.push_back("IP-CIDR," + p + ",P,no-resolve");
      c.cidrs.push_back(p);
      hitIps.push_back(IpAddr::FromV4Uint(base | 7));
    } else if (kind < 95) {
      c.lines.push_back("DST-PORT," + std::to_string(1024 + rng() % 60000) + ",P");
    } else {
      c.lines.push_back("AND,((DOMAIN-SUFFIX," + randomDomain(rng) + "),(NETWORK,udp)),P");
    }
  }
  for (int i = 0; i < 1024; ++i) {
    constant::Metadata m;
    m.NetWork = constant::NetWork::kTCP;
    m.DstPort = 443;
    bool hit = i % 2 == 0;
    if (hit && i % 4 == 0 && !hitHosts.empty()) {
      m.Host = hitHosts[rng() % hitHosts.size()];
      m.DstIP = IpAddr::FromV4Uint(static_cast<uint32_t>(rng()));
    } else if (hit && !hitIps.empty()) {
      m.Host = randomDomain(rng);
      m.DstIP = hitIps[rng() % hitIps.size()];
    } else {
      m.Host = randomDomain(rng);
      m.DstIP = IpAddr::FromV4Uint(static_cast<uint32_t>(rng()));
    }
    c.probes.push_back(std::move(m));
  }
  return c;
}

std::vector<constant::RulePtr> parseList(const Corpus& c) {
  rules::RuleListOptions opts;
  opts.HasProxy = [](std::string_view) { return true; };
  auto r = rules::ParseRuleList("rules", c.lines, opts);
  if (!r) std::abort();
  return std::move(*r);
}

void BM_RuleList(benchmark::State& state) {
  Corpus c = makeCorpus(static_cast<size_t>(state.range(0)));
  auto list = parseList(c);
  rules::RuleMatchHelper helper;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    constant::Metadata& m = c.probes[i++ & 1023];
    bool matched = false;
    for (const auto& r : list) {
      if (r->Match(m, helper).Matched) {
        matched = true;
        break;
      }
    }
    hits += matched;
    benchmark::DoNotOptimize(matched);
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuleList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same walk with the hosts written in upper case (they are compared lower-cased).
void BM_RuleListUpperCaseHost(benchmark::State& state) {
  Corpus c = makeCorpus(static_cast<size_t>(state.range(0)));
  for (auto& m : c.probes) {
    for (char& ch : m.Host) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
  }
  auto list = parseList(c);
  rules::RuleMatchHelper helper;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    constant::Metadata& m = c.probes[i++ & 1023];
    bool matched = false;
    for (const auto& r : list) {
      if (r->Match(m, helper).Matched) {
        matched = true;
        break;
      }
    }
    hits += matched;
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuleListUpperCaseHost)->Arg(100000)->Unit(benchmark::kMicrosecond);

struct Sets {
  std::shared_ptr<const trie::DomainSet> domains;
  trie::DomainTrie<trie::Empty> trie;
  cidr::IpCidrSet cidrs;
};

void buildSets(const Corpus& c, Sets& s) {
  for (const auto& d : c.domains) (void)s.trie.Insert(d, {});
  s.trie.Optimize();
  s.domains = s.trie.NewDomainSet();
  for (const auto& p : c.cidrs) (void)s.cidrs.AddIpCidrForString(p);
  s.cidrs.Merge();
}

// The same domain and CIDR content held in sets: one DomainSet lookup and one range search.
void BM_Sets(benchmark::State& state) {
  Corpus c = makeCorpus(static_cast<size_t>(state.range(0)));
  Sets s;
  buildSets(c, s);
  size_t i = 0, hits = 0;
  std::vector<double> ns;
  for (auto _ : state) {
    constant::Metadata& m = c.probes[i++ & 1023];
    bool matched = s.domains->Has(m.Host) || s.cidrs.IsContain(m.DstIP);
    hits += matched;
    benchmark::DoNotOptimize(matched);
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Sets)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_TrieSets(benchmark::State& state) {
  Corpus c = makeCorpus(static_cast<size_t>(state.range(0)));
  Sets s;
  buildSets(c, s);
  size_t i = 0;
  for (auto _ : state) {
    constant::Metadata& m = c.probes[i++ & 1023];
    bool matched = s.trie.Search(m.Host) != nullptr || s.cidrs.IsContain(m.DstIP);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_TrieSets)->Arg(1000)->Arg(10000)->Arg(100000);

// Per-match latency percentiles of the set-backed match at 100k rules (each match timed alone,
// so the figures include about 20 ns of clock overhead).
void BM_SetsLatency(benchmark::State& state) {
  Corpus c = makeCorpus(100000);
  Sets s;
  buildSets(c, s);
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    constant::Metadata& m = c.probes[i++ & 1023];
    auto t0 = std::chrono::steady_clock::now();
    bool matched = s.domains->Has(m.Host) || s.cidrs.IsContain(m.DstIP);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(matched);
    if (samples.size() < samples.capacity()) samples.push_back((t1 - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}
BENCHMARK(BM_SetsLatency);

void BM_ParseRuleList(benchmark::State& state) {
  Corpus c = makeCorpus(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parseList(c));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseRuleList)->Arg(100000)->Unit(benchmark::kMillisecond);

std::vector<std::string> domains500k() {
  std::mt19937_64 rng(500000);
  std::vector<std::string> d;
  d.reserve(500000);
  for (int i = 0; i < 500000; ++i) d.push_back(randomDomain(rng));
  return d;
}

// From domain texts to a DomainSet: trie inserts, then the succinct build.
void BM_BuildDomainSet500k(benchmark::State& state) {
  auto domains = domains500k();
  size_t bytes = 0, bin = 0;
  size_t trieBytes = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto t = std::make_unique<trie::DomainTrie<trie::Empty>>();
    for (const auto& d : domains) (void)t->Insert(d, {});
    trieBytes = mallinfo2().uordblks - before;
    auto set = t->NewDomainSet();
    benchmark::DoNotOptimize(set);
    // Freeing the trie afterwards is not part of the build.
    state.PauseTiming();
    t.reset();
    bytes = set->ByteSize();
    bin = set->ToBin().size();
    state.ResumeTiming();
  }
  state.counters["bytes_per_domain"] = static_cast<double>(bytes) / 500000.0;
  state.counters["bin_bytes_per_domain"] = static_cast<double>(bin) / 500000.0;
  state.counters["trie_bytes_per_domain"] = static_cast<double>(trieBytes) / 500000.0;
}
BENCHMARK(BM_BuildDomainSet500k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Straight from the pattern texts to the set, without a trie (same answers).
void BM_DomainSetFromPatterns500k(benchmark::State& state) {
  auto domains = domains500k();
  size_t bytes = 0;
  for (auto _ : state) {
    auto set = trie::NewDomainSetFromPatterns(domains);
    bytes = set->ByteSize();
    benchmark::DoNotOptimize(set);
  }
  state.counters["bytes_per_domain"] = static_cast<double>(bytes) / 500000.0;
}
BENCHMARK(BM_DomainSetFromPatterns500k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The succinct build alone, from the keys (as a rule provider replacing its trie does).
void BM_DomainSetBuildOnly500k(benchmark::State& state) {
  auto domains = domains500k();
  for (auto _ : state) benchmark::DoNotOptimize(trie::DomainSet::Build(domains));
}
BENCHMARK(BM_DomainSetBuildOnly500k)->Unit(benchmark::kMillisecond)->Iterations(3);

// One process lookup (sock_diag + /proc scan) for an established loopback connection of this
// process: what a PROCESS-NAME rule costs a connection in "strict" mode.
void BM_FindProcessOwner(benchmark::State& state) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(l, 4);
  socklen_t len = sizeof(a);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  sockaddr_in local{};
  len = sizeof(local);
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  IpAddr src = IpAddr::V4(127, 0, 0, 1);
  std::vector<AddrPort> hints;
  if (state.range(0)) hints.push_back({src, ntohs(a.sin_port)});
  for (auto _ : state) {
    auto r = platform::FindProcessOwner("tcp", src, ntohs(local.sin_port), hints);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  close(c);
  close(l);
}
// Arg 0: no peer known (table dump); 1: the listener's address given (exact lookup).
BENCHMARK(BM_FindProcessOwner)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
