// What the checks before a core starts cost next to hashing the file in place, and
// how fast an OpenVPN configuration is checked.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "digest.hpp"
#include "exec_snapshot.hpp"
#include "openvpn_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel::helper;

std::string makeFile(size_t size) {
  std::string path = (fs::temp_directory_path() / ("helper-bench-" + std::to_string(size))).string();
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

void BM_HashInPlace(benchmark::State& state) {
  std::string path = makeFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(FileDigest(path));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove(path);
}

void BM_SealedSnapshot(benchmark::State& state) {
  std::string path = makeFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto snap = SnapshotExecutable(path);
    if (snap) ::close(snap->Fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove(path);
}

// What "start" does before it runs a core: hash in place, then the sealed copy of a match.
void BM_StartCheck(benchmark::State& state) {
  std::string path = makeFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = FileDigest(path);
    auto snap = SnapshotExecutable(path);
    if (snap && digest && snap->Digest == *digest) ::close(snap->Fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove(path);
}

BENCHMARK(BM_HashInPlace)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedSnapshot)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartCheck)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_CheckOpenVpnConfig(benchmark::State& state) {
  std::string config = "client\ndev tun\nproto udp\nremote vpn.example 1194\nnobind\n";
  std::string pem = "<ca>\n-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 30; ++i) pem += std::string(64, 'A') + "\n";
  pem += "-----END CERTIFICATE-----\n</ca>\n";
  config += pem + "<cert>\n" + pem.substr(5, pem.size() - 11) + "</cert>\n";
  for (auto _ : state) benchmark::DoNotOptimize(CheckOpenVpnConfig(config));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(config.size()));
}
BENCHMARK(BM_CheckOpenVpnConfig);

}  // namespace

BENCHMARK_MAIN();
