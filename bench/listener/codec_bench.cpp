// Costs of the per-connection and per-datagram parsing in the local proxies.

#include <benchmark/benchmark.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "listener/http/fields.hpp"
#include "listener/http/head.hpp"
#include "transport/socks/codec.hpp"

using namespace korvel::listener;

static void BM_Socks5Handshake(benchmark::State& state) {
  // The greeting offers one method, 0 (no authentication). The request is version 5, command 1
  // (CONNECT), a reserved zero, address type 3 (domain name), the length 11 for "example.com",
  // then the port in network order: 1 * 256 + 187 = 443. The length byte must change together with
  // the name.
  const uint8_t greet[] = {5, 1, 0};
  const uint8_t req[] = {5,   1,   0,   3,   11,  'e', 'x', 'a', 'm',
                         'p', 'l', 'e', '.', 'c', 'o', 'm', 1,   187};
  for (auto _ : state) {
    auto g = socks::ParseGreeting(greet);
    auto r = socks::ParseRequest(req);
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Socks5Handshake);

static void BM_UDPDecode(benchmark::State& state) {
  auto addr = *socks::ParseAddr("8.8.8.8:53");
  std::vector<uint8_t> payload(512, 1);
  // Encoded once outside the loop, so decoding alone is timed. The byte rate counts the whole
  // datagram, the SOCKS header included, not just the 512 bytes of payload.
  auto pkt = socks::EncodeUDPPacket(addr, payload);
  for (auto _ : state) {
    auto d = socks::DecodeUDPPacket(pkt);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * pkt.size());
}
BENCHMARK(BM_UDPDecode);

static void BM_HTTPConnectHead(benchmark::State& state) {
  std::string head =
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: curl/7.88.1\r\n"
      "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  for (auto _ : state) {
    namespace bh = boost::beast::http;
    // A Beast parser holds a single message, so each round needs a new one and its construction is
    // part of the cost. The head ends with its blank line, which lets one put() reach the end of
    // the header.
    bh::request_parser<bh::empty_body> p;
    boost::system::error_code ec;
    p.put(boost::asio::buffer(head), ec);
    auto login = http::DecodeBasic(http::BasicCredential(p.get()[bh::field::proxy_authorization]));
    auto t = http::ParseTarget(p.get().target());
    benchmark::DoNotOptimize(login);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_HTTPConnectHead);

BENCHMARK_MAIN();
