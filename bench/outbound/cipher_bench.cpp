// The Shadowsocks cipher codec on 16 KiB chunks: the AEAD alone (seal, open) and the framed
// stream (the client writer's chunks, the reader's decode in place). cipher_compare.sh runs
// these beside `openssl speed -evp` in the same run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "transport/shadowsocks/cipher.hpp"

namespace ss = korvel::transport::shadowsocks;

namespace {

constexpr size_t kChunk = 16 * 1024;
const char* kMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

void BM_Seal(benchmark::State& st) {
  auto m = *ss::Method::New(kMethods[st.range(0)], "pw");
  ss::Buffer key(m->Info().KeySize, 7);
  ss::Aead a(m->Info().algo, key, true);
  ss::Buffer in(kChunk, 1), out(kChunk + ss::kTagSize);
  ss::Nonce n;
  for (auto _ : st) {
    a.Seal(n.b, in.data(), in.size(), out.data());
    n.Inc();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kChunk));
  st.SetLabel(kMethods[st.range(0)]);
}

void BM_Open(benchmark::State& st) {
  auto m = *ss::Method::New(kMethods[st.range(0)], "pw");
  ss::Buffer key(m->Info().KeySize, 7);
  ss::Aead s(m->Info().algo, key, true), o(m->Info().algo, key, false);
  ss::Buffer in(kChunk, 1), sealed(kChunk + ss::kTagSize), out(kChunk);
  uint8_t nonce[24] = {};
  s.Seal(nonce, in.data(), in.size(), sealed.data());
  for (auto _ : st) {
    bool ok = o.Open(nonce, sealed.data(), sealed.size(), out.data());
    benchmark::DoNotOptimize(ok);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kChunk));
  st.SetLabel(kMethods[st.range(0)]);
}

// The stream both ways: 64 KiB written as chunks, then decoded in place.
void BM_Stream(benchmark::State& st) {
  auto m = *ss::Method::New(kMethods[st.range(0)], "pw");
  uint8_t dst[] = {1, 127, 0, 0, 1, 0, 80};
  auto w = *ss::ClientWriter::New(m, ss::Bytes(dst, sizeof dst));
  ss::ClientReader r(m, {});
  ss::Buffer data(64 * 1024, 3), wire, work;
  // The first write carries salt and header; measure the steady state after it.
  w.Write(data, wire);
  size_t consumed = 0, plain = 0;
  r.Decode(wire.data(), wire.size(), consumed, plain);
  for (auto _ : st) {
    wire.clear();
    w.Write(data, wire);
    r.Decode(wire.data(), wire.size(), consumed, plain);
    benchmark::DoNotOptimize(plain);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
  st.SetLabel(kMethods[st.range(0)]);
}

}  // namespace

BENCHMARK(BM_Seal)->DenseRange(0, 2);
BENCHMARK(BM_Open)->DenseRange(0, 2);
BENCHMARK(BM_Stream)->DenseRange(0, 2);
BENCHMARK_MAIN();
