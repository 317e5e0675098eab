// Rendering one connection's Metadata as snapshot JSON: through a Boost.JSON tree and
// serialize (what a snapshot that embeds it in a larger tree pays), and straight to text.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "constant/metadata_json.hpp"

namespace {

using namespace korvel;

constant::Metadata sample() {
  constant::Metadata m;
  m.NetWork = constant::NetWork::kTCP;
  m.Type = constant::Type::kHTTPS;
  m.SrcIP = *IpAddr::Parse("192.168.1.10");
  m.DstIP = *IpAddr::Parse("2001:db8::1");
  m.DstGeoIP = std::vector<std::string>{"US"};
  m.SrcPort = 50123;
  m.DstPort = 443;
  m.InIP = *IpAddr::Parse("127.0.0.1");
  m.InPort = 7890;
  m.InName = "DEFAULT-MIXED";
  m.Host = "www.example.com";
  m.Process = "firefox";
  m.ProcessPath = "/usr/lib/firefox/firefox";
  m.RemoteDst = "93.184.216.34";
  return m;
}

void BM_MetadataToJsonTree(benchmark::State& state) {
  auto m = sample();
  for (auto _ : state) {
    boost::json::object o = constant::MetadataToJson(m);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_MetadataToJsonTree);

void BM_MetadataJsonTreeSerialized(benchmark::State& state) {
  auto m = sample();
  for (auto _ : state) {
    std::string s = boost::json::serialize(constant::MetadataToJson(m));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MetadataJsonTreeSerialized);

// A snapshot built in one arena (the way a list of many connections is best built).
void BM_MetadataJsonTreeInArena(benchmark::State& state) {
  auto m = sample();
  for (auto _ : state) {
    boost::json::monotonic_resource arena;
    boost::json::object o(&arena);
    constant::AppendMetadataJson(o, m);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_MetadataJsonTreeInArena);

void BM_MetadataJsonDirect(benchmark::State& state) {
  auto m = sample();
  std::string s;
  for (auto _ : state) {
    s.clear();
    constant::WriteMetadataJson(s, m);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MetadataJsonDirect);

}  // namespace
