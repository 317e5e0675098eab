// SniffData of each sniffer on a real client's first bytes: curl's TLS client hello, the
// request head a browser sends, and the published QUIC client Initial (decryption included).
#include <benchmark/benchmark.h>

#include "component/sniffer/dispatcher.hpp"
#include "component/sniffer/testdata.hpp"

namespace {

using namespace korvel::sniffer;

// A desktop browser's request head (HTTP/1.1, the usual headers in their usual order).
constexpr std::string_view kBrowserHead =
    "GET /search?q=proxy+engine&hl=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: SID=0123456789abcdef; PREF=f1=50000000&tz=Europe.Berlin\r\n"
    "\r\n";

void run(benchmark::State& state, Type t, Bytes data) {
  for (auto _ : state) {
    auto host = SniffData(t, data);
    if (!host) {
      state.SkipWithError(host.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(host);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_SniffTLS_CurlHello(benchmark::State& s) {
  run(s, Type::TLS, Bytes(testdata::kCurlClientHello));
}
void BM_SniffHTTP_BrowserHead(benchmark::State& s) {
  run(s, Type::HTTP, AsBytes(kBrowserHead));
}
void BM_SniffQUIC_Rfc9001Initial(benchmark::State& s) {
  run(s, Type::QUIC, Bytes(testdata::kRfc9001ClientInitial));
}
BENCHMARK(BM_SniffTLS_CurlHello);
BENCHMARK(BM_SniffHTTP_BrowserHead);
BENCHMARK(BM_SniffQUIC_Rfc9001Initial);

}  // namespace

BENCHMARK_MAIN();
