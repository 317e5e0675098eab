// What choosing a member costs per connection: Unwrap of every group kind over 1,000 members
// (and a three-deep nesting), as the tunnel's dial does it (touching the providers). And what
// loading a big subscription costs (parse, filter, override, build), for compare scripts that
// set it against python3-yaml parsing the same file:
//
//   groups_bench --benchmark_filter=Unwrap
//   KORVEL_SUBSCRIPTION=file.yaml groups_bench --benchmark_filter=Load
//   KORVEL_CHECK_URL=http://127.0.0.1:PORT/empty groups_bench --benchmark_filter=HealthCheck
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <malloc.h>
#include <fstream>
#include <thread>

#include "adapter/outbound/outbound.hpp"
#include "adapter/outboundgroup/kinds.hpp"
#include "adapter/provider/content.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/proxy/proxy.hpp"
#include "log/log.hpp"

namespace {

namespace net = boost::asio;
namespace og = korvel::outboundgroup;
namespace pv = korvel::provider;
using korvel::constant::ProxyList;
using korvel::constant::ProxyPtr;

// Times picking a member from a proxy group, loading a subscription, rendering its proxies as JSON
// and running a health-check round. The Unwrap benchmarks build proxies with recorded check
// results, wrap them in a provider and a group, and time only the choice. Results are recorded
// under this URL, which is also the groups' TestURL, so the two must stay equal for the groups to
// find them. The other benchmarks take their input from environment variables and are skipped with
// an error when it is not named.
constexpr const char* kURL = "http://bench.invalid/generate_204";

// An io_context run by its own thread. The thread is declared last because it uses io as soon as
// it starts, and the guard keeps run() from returning while there is no work. The destructor joins
// before the members go, as destroying a joinable thread terminates the program.
struct Loop {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    th.join();
  }
};

Loop& loop() {
  // Never deleted, so executors taken from it stay valid for whatever still holds them at exit.
  static Loop* l = new Loop;
  return *l;
}

ProxyList members(size_t n) {
  ProxyList out;
  for (size_t i = 0; i < n; ++i) {
    auto named = korvel::adapter::NewProxy(std::make_shared<korvel::outbound::Direct>(
        korvel::outbound::BaseOption{.Name = "m" + std::to_string(i)}));
    // Delays cycle through 100 to 149: m0 gets 100, m49 gets 149 and m50 gets 100 again, so
    // several members tie for the lowest.
    named->Record(kURL, true, true, static_cast<uint16_t>(100 + i % 50));
    out.push_back(named);
  }
  return out;
}

// Gives the group one provider over a copy of the list. The copy holds the same proxy pointers, so
// results recorded on a member are seen through either list.
og::GroupBaseOptions options(const ProxyList& list, const std::string& name) {
  auto hc = pv::HealthCheck::New(nullptr, {.Url = kURL, .Executor = loop().io.get_executor()});
  og::GroupBaseOptions o;
  o.Name = name;
  o.Providers = {*pv::CompatibleProvider::New(name, std::make_shared<const ProxyList>(list), hc)};
  o.EmptyFallback = korvel::adapter::NewProxy(korvel::outbound::NewCompatible());
  o.TestURL = kURL;
  o.Executor = loop().io.get_executor();
  return o;
}

// One fixed connection for all iterations, so strategies that choose by connection details keep
// getting the same input.
korvel::constant::Metadata metadata() {
  korvel::constant::Metadata md;
  md.Host = "www.example.com";
  md.DstPort = 443;
  md.SrcIP = *korvel::IpAddr::Parse("10.0.0.7");
  md.SrcPort = 50000;
  return md;
}

// Builds the list and the group once, then times Unwrap alone. make receives the list before the
// group exists, which lets a caller change the members' recorded state first, as the fallback
// benchmark does.
template <typename Make>
void unwrap(benchmark::State& state, Make make) {
  auto list = members(1000);
  auto g = make(list);
  auto md = metadata();
  for (auto _ : state) {
    ProxyPtr p = g->Unwrap(md, true);
    benchmark::DoNotOptimize(p);
  }
}

void BM_UnwrapSelect(benchmark::State& state) {
  unwrap(state, [](const ProxyList& l) {
    auto g = std::make_shared<og::Selector>(options(l, "sel"), "m500");  // by name, not first
    return g;
  });
}
void BM_UnwrapURLTest(benchmark::State& state) {
  unwrap(state, [](const ProxyList& l) {
    return std::make_shared<og::URLTestGroup>(options(l, "ut"), 50);
  });
}
void BM_UnwrapFallback(benchmark::State& state) {
  unwrap(state, [](const ProxyList& l) {
    // The first 10 members dead: the walk passes over them.
    for (size_t i = 0; i < 10; ++i) {
      // The list is const but the proxies it points to are not. The cast holds because members()
      // creates each one with NewProxy, and this later result replaces the good one as the latest.
      std::static_pointer_cast<korvel::adapter::ProxyImpl>(l[i])->Record(kURL, false, false, 0);
    }
    return std::make_shared<og::Fallback>(options(l, "fb"));
  });
}
void BM_UnwrapConsistentHashing(benchmark::State& state) {
  unwrap(state, [](const ProxyList& l) {
    return std::make_shared<og::LoadBalance>(options(l, "ch"), og::Strategy::ConsistentHashing);
  });
}
void BM_UnwrapRoundRobin(benchmark::State& state) {
  unwrap(state, [](const ProxyList& l) {
    return std::make_shared<og::LoadBalance>(options(l, "rr"), og::Strategy::RoundRobin);
  });
}
void BM_UnwrapStickySessions(benchmark::State& state) {
  unwrap(state, [](const ProxyList& l) {
    return std::make_shared<og::LoadBalance>(options(l, "st"), og::Strategy::StickySessions);
  });
}
// The tunnel follows a nesting level by level: three Unwraps per connection.
void BM_UnwrapNested3(benchmark::State& state) {
  // Built from the inside out, since a group needs its members first. The inner and middle
  // selectors are wrapped by NewProxy so that they can be members themselves.
  auto list = members(1000);
  auto inner = korvel::adapter::NewProxy(std::make_shared<og::Selector>(options(list, "n3"), "m500"));
  auto mid = korvel::adapter::NewProxy(std::make_shared<og::Selector>(options({inner}, "n2"), ""));
  auto top = std::make_shared<og::Selector>(options({mid}, "n1"), "");
  auto md = metadata();
  for (auto _ : state) {
    // The first call yields the middle group, the second the inner one and the third the member
    // m500.
    ProxyPtr p = top->Unwrap(md, true);
    p = p->Unwrap(md, true);
    p = p->Unwrap(md, true);
    benchmark::DoNotOptimize(p);
  }
}

BENCHMARK(BM_UnwrapSelect);
BENCHMARK(BM_UnwrapURLTest);
BENCHMARK(BM_UnwrapFallback);
BENCHMARK(BM_UnwrapConsistentHashing);
BENCHMARK(BM_UnwrapRoundRobin);
BENCHMARK(BM_UnwrapStickySessions);
BENCHMARK(BM_UnwrapNested3);
// The benchmark function runs in each of the 8 threads, so each has its own members and group;
// only loop() is shared. UseRealTime bases the rate on wall-clock time.
BENCHMARK(BM_UnwrapSelect)->Threads(8)->UseRealTime()->Name("BM_UnwrapSelect/8threads");
BENCHMARK(BM_UnwrapRoundRobin)->Threads(8)->UseRealTime()->Name("BM_UnwrapRoundRobin/8threads");

// A file that cannot be opened gives an empty string, not an error; the parser then has to deal
// with it.
std::string readAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A subscription as a provider loads it: parse, a filter, overrides, every proxy built.
void BM_LoadSubscription(benchmark::State& state) {
  const char* path = std::getenv("KORVEL_SUBSCRIPTION");
  if (!path) {
    state.SkipWithError("KORVEL_SUBSCRIPTION names no file");
    return;
  }
  std::string content = readAll(path);
  pv::ContentOptions o;
  o.ProviderName = "bench";
  o.Filter = "HK`JP`US`SG`.";
  o.Override.UDP = true;
  o.Override.AdditionalPrefix = "[b] ";
  // One parser serves all iterations, so preparing the options is not part of the measured time.
  auto parser = pv::ContentParser::New(o);
  size_t n = 0;
  for (auto _ : state) {
    auto r = parser->Parse(content);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    n = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["proxies"] = static_cast<double>(n);
  // Heap kept per proxy once loaded (the content itself gone).
  ::malloc_trim(0);
  // uordblks counts the bytes in allocated blocks. The lists parsed in the timed loop are already
  // destroyed, so this is the baseline.
  size_t before = ::mallinfo2().uordblks;
  // Held in a variable so that the proxies are still allocated at the second reading.
  auto kept = parser->Parse(content);
  content.clear();
  content.shrink_to_fit();
  size_t after = ::mallinfo2().uordblks;
  // If the parse failed there is no list to ask for its size, so the divisor falls back to 1.
  state.counters["heap_bytes_per_proxy"] =
      static_cast<double>(after - before) / static_cast<double>(kept ? kept->size() : 1);
}
BENCHMARK(BM_LoadSubscription)->Unit(benchmark::kMillisecond);

// getProxies' work for a subscription: every proxy's JSON text, keyed by name, as the reply.
void BM_ProxiesJSON(benchmark::State& state) {
  const char* path = std::getenv("KORVEL_SUBSCRIPTION");
  if (!path) {
    state.SkipWithError("KORVEL_SUBSCRIPTION names no file");
    return;
  }
  // No filter or override here: the proxies are rendered as the file names them.
  auto parser = pv::ContentParser::New({.ProviderName = "bench"});
  auto list = parser->Parse(readAll(path));
  if (!list) {
    state.SkipWithError(list.error().Text().c_str());
    return;
  }
  for (auto& p : *list) {
    std::static_pointer_cast<korvel::adapter::ProxyImpl>(p)->Record(kURL, true, true, 120);
  }
  for (auto _ : state) {
    std::string reply = "{";
    for (const auto& p : *list) {
      // The reply holds only "{" before the first proxy, so a size above 1 means an entry precedes
      // this one and needs a comma.
      if (reply.size() > 1) reply += ',';
      // Serializing the name adds the quotes and escapes it, so a name containing a quote still
      // makes a valid key. MarshalJSON already returns JSON text, which is appended as it is.
      reply += boost::json::serialize(boost::json::string_view(p->Name()));
      reply += ':';
      reply += *p->MarshalJSON();
    }
    reply += '}';
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ProxiesJSON)->Unit(benchmark::kMillisecond);


// One health-check round of a provider's proxies (direct ones) against a URL.
void BM_HealthCheckRound(benchmark::State& state) {
  const char* url = std::getenv("KORVEL_CHECK_URL");
  if (!url) {
    state.SkipWithError("KORVEL_CHECK_URL names no URL");
    return;
  }
  // The count defaults to 10000; text that is not a number makes atoi return 0 and leaves the list
  // empty.
  const size_t n = std::getenv("KORVEL_CHECK_N") ? std::atoi(std::getenv("KORVEL_CHECK_N")) : 10000;
  auto list = std::make_shared<ProxyList>();
  for (size_t i = 0; i < n; ++i) {
    list->push_back(korvel::adapter::NewProxy(std::make_shared<korvel::outbound::Direct>(
        korvel::outbound::BaseOption{.Name = "d" + std::to_string(i)})));
  }
  // A context of its own instead of loop(), because it is stopped at the end and the shared one
  // must keep running.
  net::io_context io(1);
  auto guard = net::make_work_guard(io);
  std::thread th([&] { io.run(); });
  for (auto _ : state) {
    auto hc = pv::HealthCheck::New(list, {.Url = url, .Executor = io.get_executor(),
                                          .Coalesce = std::chrono::milliseconds(0)});
    // The check runs on the context's thread while this one blocks in get() until the round is
    // over. Waiting on the context's only thread would deadlock.
    net::co_spawn(io, hc->Check(), net::use_future).get();
  }
  guard.reset();
  io.stop();
  // After the join nothing runs on the context any more, so the results below are read with no
  // check in progress.
  th.join();
  size_t alive = 0;
  for (const auto& p : *list) alive += p->AliveForTestUrl(url);
  state.counters["alive"] = static_cast<double>(alive);
}
// Fixed to one iteration, so the library does not repeat a round over thousands of proxies to
// steady the figure.
BENCHMARK(BM_HealthCheckRound)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the log level is raised before any benchmark
// runs and log output stays out of the timings.
int main(int argc, char** argv) {
  korvel::log::SetLevel(korvel::log::Level::kError);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
