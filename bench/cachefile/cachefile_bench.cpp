// Durable fake-IP writes: 1,024 coroutines at once, each storing one mapping in both
// directions (PutByIP and PutByHost) and resuming when both are committed to disk, against
// LMDB's own loader writing the same 2,048 records in one transaction (the ceiling: one
// commit, no concurrency to coordinate). A reader thread times GetByHost meanwhile.
// compare.sh runs both with interleaved repetitions and prints the medians side by side.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "component/cachefile/cachefile.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using korvel::IpAddr;
using korvel::cachefile::CacheFile;

constexpr int kPairs = 1024;

fs::path workDir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "korvel-cachefile-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::string host(int i) { return "host-" + std::to_string(i) + ".bench.example"; }
IpAddr addr(int i) { return IpAddr::FromV4Uint(0xC6120000u + static_cast<uint32_t>(i)); }

void fresh(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p.string() + "-lock", ec);
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_KorvelPairs(benchmark::State& state) {
  fs::path file = workDir() / "korvel.db";
  std::vector<double> getNs;
  for (auto _ : state) {
    state.PauseTiming();
    fresh(file);
    auto cache = std::make_unique<CacheFile>(file.string());
    auto store = cache->FakeIp();
    // the reader looks up names already stored and names not yet there
    (void)store.PutByHost("warm.example", addr(-1)).Wait();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      int i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = store.GetByHost((i++ & 1) ? "warm.example" : host(i % kPairs));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        getNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      }
    });
    net::io_context io(2);
    for (int i = 0; i < kPairs; ++i) {
      net::co_spawn(
          io,
          [&store, i]() -> net::awaitable<void> {
            auto byIP = store.PutByIP(addr(i), host(i));
            auto byHost = store.PutByHost(host(i), addr(i));
            auto a = co_await byIP.Async();
            auto b = co_await byHost.Async();
            if (!a || !b) std::abort();
          },
          net::detached);
    }
    state.ResumeTiming();
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    state.PauseTiming();
    stop = true;
    reader.join();
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] = benchmark::Counter(
      2.0 * kPairs * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["get_p50_ns"] = percentile(getNs, 0.50);
  state.counters["get_p99_ns"] = percentile(getNs, 0.99);
}
BENCHMARK(BM_KorvelPairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The same records for mdb_load, in its own input format (hex bytes, named database).
fs::path loadInput() {
  fs::path in = workDir() / "pairs.mdbload";
  if (fs::exists(in)) return in;
  auto hex = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = " ";
    for (unsigned char c : s) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    return out;
  };
  std::ofstream f(in);
  f << "VERSION=3\nformat=bytevalue\ntype=btree\nHEADER=END\n";
  for (int i = 0; i < kPairs; ++i) {
    auto b = addr(i).Bytes();
    std::string ip(reinterpret_cast<const char*>(b.data()), b.size());
    f << hex(ip) << "\n" << hex(host(i)) << "\n" << hex(host(i)) << "\n" << hex(ip) << "\n";
  }
  f << "DATA=END\n";
  return in;
}

void BM_MdbLoad(benchmark::State& state) {
  fs::path file = workDir() / "mdbload.db";
  std::string in = loadInput().string();
  for (auto _ : state) {
    state.PauseTiming();
    fresh(file);
    std::string out = file.string();
    state.ResumeTiming();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("mdb_load", "mdb_load", "-n", "-s", "fakeip", "-f", in.c_str(), out.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("mdb_load failed (is lmdb-utils installed?)");
      break;
    }
  }
  state.counters["records/s"] = benchmark::Counter(
      2.0 * kPairs * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MdbLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Lookups alone, on a populated file: what a DNS answer in fake-ip mode pays.
void BM_GetByHost(benchmark::State& state) {
  // one file for every thread of the benchmark: LMDB allows one open per process
  static CacheFile* cache = [] {
    fs::path file = workDir() / "get.db";
    fresh(file);
    auto* c = new CacheFile(file.string());
    auto store = c->FakeIp();
    std::vector<korvel::cachefile::Commit> commits;
    for (int i = 0; i < kPairs; ++i) commits.push_back(store.PutByHost(host(i), addr(i)));
    for (auto& cm : commits) (void)cm.Wait();
    return c;
  }();
  auto store = cache->FakeIp();
  int i = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) benchmark::DoNotOptimize(store.GetByHost(host(i++ % kPairs)));
}
BENCHMARK(BM_GetByHost)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(workDir(), ec);
  return 0;
}
