// A 50 MB subscription's first load from nginx (download, MD5 while receiving, local copy
// written and flushed to disk), against `curl -s -o F URL && md5sum F`; and a refresh that
// nginx answers 304, against the same conditional request made by curl. The program starts
// its own nginx on a free loopback port; compare.sh runs the benchmarks with interleaved
// repetitions and prints the medians side by side.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "component/cachefile/cachefile.hpp"
#include "component/resource/fetcher.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace korvel;
using namespace std::chrono_literals;

// 50 * 2^20 = 52428800 bytes. The served file has exactly this length, and the in-process
// downloads are checked against it, so a truncated body cannot pass as a fast one.
constexpr size_t kSize = 50u << 20;

// The fixture shared by the benchmarks: a temporary directory, the nginx child serving it and an
// io_context with two threads. The guard is declared after io because it is built from io's
// executor, and it keeps run() from returning while no coroutine is pending between benchmarks.
struct World {
  fs::path dir;
  uint16_t port = 0;
  pid_t nginx = -1;
  net::io_context io{2};
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::string url;

  World() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "korvel-resource-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "home");
    {
      // subscription-like text: lines of share links, not one repeated byte
      std::ofstream f(dir / "www" / "sub.txt", std::ios::binary);
      // The fixed seed gives the same file contents in every run.
      std::mt19937_64 rng(1);
      std::string line;
      for (size_t n = 0; n < kSize;) {
        line = "ss://YWVzLTI1Ni1nY206" + std::to_string(rng()) + "@203.0.113." +
               std::to_string(rng() % 255) + ":8388#node-" + std::to_string(n) + "\n";
        // Cuts the last line so that the file ends at exactly kSize: with 30 bytes left and a line
        // of 70, only 30 are written.
        size_t take = std::min(line.size(), kSize - n);
        f.write(line.data(), static_cast<std::streamsize>(take));
        n += take;
      }
    }
    net::io_context tmp;
    // Port 0 makes the kernel pick a free port. The acceptor is closed once the number is read,
    // because nginx has to bind the same port itself.
    net::ip::tcp::acceptor a(tmp, {net::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
    a.close();
    std::string d = dir.string();
    // The temporary stream closes at the end of this statement, so the configuration is on file
    // before the fork. With the daemon and master process off, the forked pid is the server
    // itself, which is what the destructor's kill and waitpid rely on.
    std::ofstream(dir / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off; sendfile on; tcp_nopush on;\n"
        << "  client_body_temp_path " << d << "/b; proxy_temp_path " << d << "/p;\n"
        << "  fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u;\n"
        << "  scgi_temp_path " << d << "/s;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << d << "/www; } }\n";
    // Forked before this object's threads start. If exec fails, the child leaves through _exit, so
    // it neither runs the parent's exit handlers nor flushes its copied stdio buffers.
    nginx = ::fork();
    if (nginx == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
              (d + "/error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits until nginx accepts a connection, at most 200 tries with 10 ms between them, about two
    // seconds.
    for (int i = 0; i < 200; ++i) {
      net::ip::tcp::socket s(tmp);
      boost::system::error_code ec;
      s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(10ms);  // start-up of the peer, outside any measurement
    }
    url = "http://127.0.0.1:" + std::to_string(port) + "/sub.txt";
    constant::SetHomeDir((dir / "home").string());
    log::SetLevel(log::Level::kWarning);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~World() {
    // The threads must be joined before io is destroyed, and destroying a joinable std::thread
    // would terminate the program. nginx is reaped before the directory it serves from is removed.
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, so the set-up runs once. The pointer has no destructor of its own at
// exit; main deletes the object, and world() must not be used after that.
World& world() {
  static World* w = new World();
  return *w;
}

// The parse step of a real provider is its own cost; here content is taken as it is.
Result<size_t> accept(std::string_view b) { return b.size(); }

// Fetchers share the URL and differ in the path of their local copy. Since accept returns the byte
// count, a load's result can be compared with kSize.
std::shared_ptr<resource::Fetcher<size_t>> newFetcher(const std::string& copy) {
  resource::HTTPVehicleOptions o;
  o.Url = world().url;
  o.Path = copy;
  o.Timeout = 60s;
  return resource::NewFetcher<size_t>("bench", 0s, std::make_shared<resource::HTTPVehicle>(o),
                                      nullptr, accept, nullptr,
                                      resource::FetcherOptions{world().io.get_executor(), nullptr});
}

int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code. A shell killed by a signal, or a failed
  // system() call, gives -1, which callers treat like any other non-zero result.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_FetcherFirstLoad(benchmark::State& state) {
  auto& w = world();
  std::string copy = (w.dir / "home" / "proxies" / "copy.txt").string();
  for (auto _ : state) {
    // Removing the old copy and building the fetcher stay outside the timing; without the removal,
    // later rounds would start with a local copy present.
    state.PauseTiming();
    std::error_code ec;
    fs::remove(copy, ec);
    auto f = newFetcher(copy);
    state.ResumeTiming();
    // The coroutine runs on the fixture's threads while this one blocks on the future, so the
    // benchmark reports real time; this thread's CPU time would miss the work.
    auto r = net::co_spawn(w.io, f->Initial(), net::use_future).get();
    if (!r || *r != kSize) {
      state.SkipWithError(r ? "short download" : r.error().what());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_FetcherFirstLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The download and digest alone (the vehicle's Read), to tell them from the local copy's write.
void BM_VehicleRead(benchmark::State& state) {
  auto& w = world();
  resource::HTTPVehicleOptions o;
  o.Url = w.url;
  o.Path = (w.dir / "unused").string();
  o.Timeout = 60s;
  auto v = std::make_shared<resource::HTTPVehicle>(o);
  // A setting that outlives this benchmark, so it is switched back on after the loop. A failed
  // read leaves by break and still reaches that line.
  resource::SetETagSupport(state.range(0) != 0);
  for (auto _ : state) {
    auto r = net::co_spawn(w.io, v->Read(nullptr, {}), net::use_future).get();
    if (!r || r->Bytes.size() != kSize) {
      state.SkipWithError("short download");
      break;
    }
  }
  resource::SetETagSupport(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VehicleRead)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_CurlMd5(benchmark::State& state) {
  auto& w = world();
  std::string f = (w.dir / "curl.out").string();
  // The && makes the exit code non-zero if either program fails. The time includes starting the
  // shell and both processes.
  std::string cmd = "curl -s -o " + f + " " + w.url + " && md5sum " + f + " >/dev/null";
  for (auto _ : state) {
    if (sh(cmd) != 0) {
      state.SkipWithError("curl or md5sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CurlMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A refresh of content already held: the cache file's ETag makes it conditional, nginx
// answers 304, nothing is read, parsed or written.
void BM_Fetcher304Refresh(benchmark::State& state) {
  auto& w = world();
  std::string copy = (w.dir / "home" / "proxies" / "refresh.txt").string();
  auto f = newFetcher(copy);
  // The unmeasured first load obtains the content that the timed updates then find unchanged.
  auto first = net::co_spawn(w.io, f->Initial(), net::use_future).get();
  if (!first) {
    state.SkipWithError(first.error().what());
    return;
  }
  for (auto _ : state) {
    auto r = net::co_spawn(w.io, f->Update(), net::use_future).get();
    if (!r || !r->Unchanged) {
      state.SkipWithError("the refresh was not answered 304");
      break;
    }
  }
}
BENCHMARK(BM_Fetcher304Refresh)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_Curl304(benchmark::State& state) {
  auto& w = world();
  // An earlier fetch in this process may have stored the ETag; when this benchmark runs alone the
  // cache can be empty, and nginx is asked instead.
  std::string etag = cachefile::Cache().GetETagWithHash(w.url).ETag;
  if (etag.empty()) {
    // the ETag as nginx sends it, asked once outside the measurement
    std::FILE* p =
        ::popen(("curl -sI " + w.url + " | tr -d '\\r' | sed -n 's/^ETag: //Ip'").c_str(), "r");
    char buf[256] = {0};
    if (p && std::fgets(buf, sizeof buf, p)) etag = buf;
    if (p) ::pclose(p);
    while (!etag.empty() && etag.back() == '\n') etag.pop_back();
  }
  // An ETag carries its own double quotes, so the header is wrapped in single quotes for the
  // shell. The body is discarded and only the status code is printed; the pipeline's exit code is
  // grep's, hence zero only if 304 was seen.
  std::string cmd = "curl -s -o /dev/null -H 'If-None-Match: " + etag + "' -w '%{http_code}' " +
                    w.url + " | grep -q 304";
  for (auto _ : state) {
    if (sh(cmd) != 0) {
      state.SkipWithError("curl's conditional request was not answered 304");
      break;
    }
  }
}
BENCHMARK(BM_Curl304)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the threads and nginx and removes the directory, after the last benchmark has finished
  // with them.
  delete &world();
  return 0;
}
