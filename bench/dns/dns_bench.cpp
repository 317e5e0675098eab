// The costs on the path of every connection and every DNS answer: a cached LookupIP through
// the process-wide resolver (1 and 8 threads), the wire path's cache-hit and fake-IP answers,
// and, for comparison, what the codec takes for the same work.

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "component/resolver/resolver.hpp"
#include "dns/ldns.hpp"
#include "dns/resolver.hpp"
#include "dns/service.hpp"
#include "platform/net/deadline.hpp"

namespace net = boost::asio;
using namespace korvel;
using namespace korvel::dns;

namespace {

// An upstream that answers every A and AAAA question at once (TTL one hour).
class instant final : public Client {
 public:
  std::string Address() const override { return "bench://instant"; }
  net::awaitable<Result<Msg>> ExchangeContext(const Ctx&, const ldns_pkt& q) override {
    Msg r = Clone(q);
    ldns_pkt_set_qr(r.get(), true);
    ldns_pkt_set_ra(r.get(), true);
    if (QType(q) == kTypeA) PushAnswer(*r, NewAddressRR(QName(q), *IpAddr::Parse("93.184.216.34"), 3600));
    if (QType(q) == kTypeAAAA) PushAnswer(*r, NewAddressRR(QName(q), *IpAddr::Parse("2001:db8::34"), 3600));
    co_return r;
  }
};

struct world {
  DNSResolverPtr resolver;
  std::shared_ptr<Service> cached, fake;
  std::vector<uint8_t> query;
};

// Runs a coroutine to its end on a context of the calling thread.
template <typename F>
void runHere(F f) {
  net::io_context io(1);
  platform::RegisterSingleThreaded(io);
  net::co_spawn(io, f(), net::detached);
  io.run();
}

world& get() {
  static world w = [] {
    RegisterClientKind("bench", [](const NameServer&, const ClientEnv&) -> Result<ClientPtr> {
      return ClientPtr(std::make_shared<instant>());
    });
    world w;
    ResolverConfig rc;
    NameServer ns;
    ns.Net = "bench";
    rc.Main.push_back(ns);
    rc.IPv6 = true;
    w.resolver = NewResolver(rc)->Main;
    resolver::SetDefault(w.resolver);
    Enhancer::Options normal;
    normal.Mode = constant::DNSMode::kMapping;
    w.cached = std::make_shared<Service>(w.resolver, std::make_shared<Enhancer>(normal));
    Enhancer::Options fake;
    fake.Mode = constant::DNSMode::kFakeIP;
    fake.Pool4 = *fakeip::Pool::New(*Prefix::Parse("198.18.0.1/16"), 1000);
    w.fake = std::make_shared<Service>(w.resolver, std::make_shared<Enhancer>(fake));
    Msg q = std::move(*NewQuery("www.example.com", kTypeA));
    w.query = *Pack(*q);
    // Warm the cache for both families.
    runHere([&]() -> net::awaitable<void> {
      (void)co_await w.resolver->LookupIP(constant::Context::WithTimeout(std::chrono::seconds(2)),
                                          "www.example.com", resolver::Family::kAny);
    });
    return w;
  }();
  return w;
}

void BM_LookupIPCached(benchmark::State& state) {
  get();
  auto r = resolver::Default();
  runHere([&]() -> net::awaitable<void> {
    auto ctx = constant::Context::WithTimeout(std::chrono::seconds(30));
    for (auto _ : state) {
      auto ips = co_await resolver::Default()->LookupIP(ctx, "www.example.com",
                                                        resolver::Family::kAny);
      benchmark::DoNotOptimize(ips);
    }
  });
}
BENCHMARK(BM_LookupIPCached)->Threads(1)->Threads(8)->UseRealTime();

// One wire answer per iteration, with the query read as the server reads it.
void ServeWire(benchmark::State& state, Service& service) {
  auto& w = get();
  net::io_context io;
  uint8_t out[1232];
  for (auto _ : state) {
    WireQuery wq;
    ReadQuery(w.query, wq);
    benchmark::DoNotOptimize(service.ServeWire(w.query, wq, sizeof out, io.get_executor(), out));
  }
}

void BM_ServeWireCacheHit(benchmark::State& state) { ServeWire(state, *get().cached); }
BENCHMARK(BM_ServeWireCacheHit)->Threads(1)->Threads(4)->UseRealTime();

void BM_ServeWireFakeIP(benchmark::State& state) { ServeWire(state, *get().fake); }
BENCHMARK(BM_ServeWireFakeIP)->Threads(1)->Threads(4)->UseRealTime();

// The codec's share of the same answer: unpack the query, copy the cached answer, pack it.
void BM_CodecAnswer(benchmark::State& state) {
  auto& w = get();
  Msg q = std::move(*Unpack(w.query));
  Msg answer = Clone(*q);
  PushAnswer(*answer, NewAddressRR("www.example.com.", *IpAddr::Parse("93.184.216.34"), 3600));
  for (auto _ : state) {
    auto in = Unpack(w.query);
    Msg copy = Clone(*answer);
    TakeReplyHeader(*copy, **in);
    auto out = Pack(*copy);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CodecAnswer);

}  // namespace

BENCHMARK_MAIN();
