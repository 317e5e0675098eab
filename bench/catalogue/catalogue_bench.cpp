// Building 10,000 proxies two ways, side by side in one run: from a YAML document's
// "proxies" list (read by the document reader, each map through ParseProxy) and from the same
// proxies as a base64 subscription of share links (ConvertsV2Ray, then ParseProxy). A
// quarter each of ss, vmess (WebSocket over TLS), vless (REALITY) and trojan (WebSocket).
//
// Printed: the resident memory each built proxy keeps (measured in a fresh child per round,
// inputs freed, medians of 3), then the build times (interleaved repetitions, medians) and
// their ratio. Warnings of the types without a client are not printed (log level error);
// both ways log the same ones.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "adapter/convert/converter.hpp"
#include "adapter/parser.hpp"
#include "common/format.hpp"
#include "log/log.hpp"

namespace {

using namespace korvel;
constexpr int kProxies = 10000;

// Turns each three bytes into four characters. The url form uses '-' and '_' and drops the
// padding: "M" becomes "TQ==" normally and "TQ" with url set.
std::string b64(std::string_view in, bool url = false) {
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the upper bits of
    // n.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    if (i + 1 < in.size()) out += a[(n >> 6) & 63];
    else if (!url) out += '=';
    if (i + 2 < in.size()) out += a[n & 63];
    else if (!url) out += '=';
  }
  return out;
}

// The same proxies in both forms. Each case in makeInputs must describe one proxy equally in its
// YAML line and its link, or the two build times would compare different work.
struct Inputs {
  std::string yaml;   // "proxies:" document
  std::string links;  // base64 of one link per line
};

Inputs makeInputs() {
  Inputs in;
  in.yaml = "proxies:\n";
  std::string list;
  for (int i = 0; i < kProxies; ++i) {
    std::string host = Sprintf("10.%d.%d.%d", i >> 16 & 255, i >> 8 & 255, i & 255);
    std::string uuid = Sprintf("b831381d-6324-4d53-ad4f-%012d", i);
    // The kinds alternate by index, so each gets 2,500 of the 10,000 and they are spread evenly
    // through the list.
    switch (i % 4) {
      case 0:
        in.yaml += Sprintf("  - {name: ss-%d, type: ss, server: %s, port: 8388, cipher: "
                           "aes-128-gcm, password: pw%d, udp: true}\n",
                           i, host, i);
        // Only the cipher and password part is encoded, in the url alphabet without padding, so it
        // cannot put a '/' or '+' in front of the host.
        list += Sprintf("ss://%s@%s:8388#ss-%d\n", b64(Sprintf("aes-128-gcm:pw%d", i), true),
                        host, i);
        break;
      case 1:
        in.yaml += Sprintf("  - {name: vm-%d, type: vmess, server: %s, port: 443, uuid: %s, "
                           "alterId: 0, cipher: auto, udp: true, tls: true, servername: "
                           "cdn.test, network: ws, ws-opts: {path: /ray, headers: {Host: "
                           "cdn.test}}}\n",
                           i, host, uuid);
        // Here the whole JSON object is the link body, in the standard alphabet with padding.
        list += "vmess://" +
                b64(Sprintf(R"({"v":"2","ps":"vm-%d","add":"%s","port":443,"id":"%s","aid":0,)"
                            R"("net":"ws","host":"cdn.test","path":"/ray","tls":"tls",)"
                            R"("sni":"cdn.test"})",
                            i, host, uuid)) +
                "\n";
        break;
      case 2:
        in.yaml += Sprintf("  - {name: vl-%d, type: vless, server: %s, port: 443, uuid: %s, "
                           "udp: true, tls: true, flow: xtls-rprx-vision, servername: "
                           "www.test, client-fingerprint: chrome, reality-opts: {public-key: "
                           "8X6oPGBbPJcTl2eb4iBzPYFNwS4mG1pzXsI8Mb0BFFo, short-id: 0123}}\n",
                           i, host, uuid);
        list += Sprintf("vless://%s@%s:443?security=reality&pbk="
                        "8X6oPGBbPJcTl2eb4iBzPYFNwS4mG1pzXsI8Mb0BFFo&sid=0123&sni=www.test&"
                        "fp=chrome&flow=xtls-rprx-vision&type=tcp#vl-%d\n",
                        uuid, host, i);
        break;
      default:
        in.yaml += Sprintf("  - {name: tj-%d, type: trojan, server: %s, port: 443, password: "
                           "pw%d, udp: true, sni: t.test, network: ws, ws-opts: {path: /t}}\n",
                           i, host, i);
        // Sprintf turns %% into a single percent sign, so the link carries path=%2Ft, the escaped
        // form of the /t in the YAML line.
        list += Sprintf("trojan://pw%d@%s:443?sni=t.test&type=ws&path=%%2Ft#tj-%d\n", i, host, i);
        break;
    }
  }
  // The joined list is encoded once more as a whole, so the ss and vmess parts are base64 inside
  // base64.
  in.links = b64(list);
  return in;
}

// Built on first use and then shared. main calls it before any fork, so the children inherit the
// finished text instead of generating it themselves.
const Inputs& inputs() {
  static const Inputs in = makeInputs();
  return in;
}

// Parses the text and builds each entry of "proxies" in order. Any failure aborts the process,
// because a shorter list would make both the times and the per-proxy memory meaningless.
std::vector<constant::ProxyPtr> fromYAML(const std::string& text) {
  std::vector<constant::ProxyPtr> out;
  auto doc = value::Document::ParseYAML(text);
  if (!doc) std::abort();
  value::Value root(*doc, &(*doc)->Root());
  value::Value list = root.Get("proxies");
  // Reserving the exact size avoids regrowth, which would add copying to the time and spare
  // capacity to the memory figure.
  out.reserve(list->Size());
  for (size_t i = 0; i < list->Size(); ++i) {
    auto p = adapter::ParseProxy(list.At(i));
    if (!p) {
      std::fprintf(stderr, "yaml proxy %zu: %s\n", i, p.error().Text().c_str());
      std::abort();
    }
    out.push_back(std::move(*p));
  }
  return out;
}

// ConvertsV2Ray yields a list of maps that go through the same ParseProxy as the YAML entries, so
// the two ways differ only in how the maps are obtained.
std::vector<constant::ProxyPtr> fromLinks(const std::string& text) {
  std::vector<constant::ProxyPtr> out;
  auto list = convert::ConvertsV2Ray(text);
  if (!list) std::abort();
  out.reserve(list->node().Size());
  for (size_t i = 0; i < list->node().Size(); ++i) {
    auto p = adapter::ParseProxy(list->At(i));
    if (!p) {
      std::fprintf(stderr, "link proxy %zu: %s\n", i, p.error().Text().c_str());
      std::abort();
    }
    out.push_back(std::move(*p));
  }
  return out;
}

void BM_BuildFromYAML(benchmark::State& state) {
  const auto& in = inputs();
  // The returned vector is a temporary destroyed in each iteration, so the time includes freeing
  // the proxies as well as building them.
  for (auto _ : state) benchmark::DoNotOptimize(fromYAML(in.yaml));
  state.SetItemsProcessed(state.iterations() * kProxies);
}
void BM_BuildFromLinks(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(fromLinks(in.links));
  state.SetItemsProcessed(state.iterations() * kProxies);
}
BENCHMARK(BM_BuildFromYAML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFromLinks)->Unit(benchmark::kMillisecond);

// The second field of statm is the resident size in pages: 5,000 pages of 4,096 bytes give
// 20,480,000. If the file cannot be read the result is 0.
long rssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes of resident memory per proxy that stay once the proxies are built and their input
// is gone, measured in a child of its own.
double perProxy(bool links) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Each measurement gets its own child, so heap memory freed by an earlier round cannot be reused
  // and hide growth.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<constant::ProxyPtr> kept;
    long before = 0;
    {
      std::string text = links ? inputs().links : inputs().yaml;
      malloc_trim(0);
      before = rssBytes();
      kept = links ? fromLinks(text) : fromYAML(text);
    }
    // Freed heap pages can stay resident until they are trimmed, so the leftovers of parsing are
    // given back before the second reading.
    malloc_trim(0);
    double per = double(rssBytes() - before) / double(kept.size());
    (void)!write(fds[1], &per, sizeof per);
    // _exit skips static destructors and does not flush stdio buffers copied from the parent,
    // which could otherwise print twice.
    _exit(0);
  }
  // The parent must drop its write end, or the read below would never see end of file if the child
  // died without writing. In that case per stays -1.
  close(fds[1]);
  double per = -1;
  (void)!read(fds[0], &per, sizeof per);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return per;
}

// Keeps the median real time of each benchmark's repetitions.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions on, the library also reports mean, median and other aggregates; only the
      // median is kept, keyed by function name, which main looks up literally.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Times are in each benchmark's own unit, milliseconds for both here.
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel(log::Level::kError);
  inputs();
  std::vector<double> yaml, links;
  for (int round = 0; round < 3; ++round) {
    // The two ways alternate within a round, so slow drift of the machine affects both alike.
    yaml.push_back(perProxy(false));
    links.push_back(perProxy(true));
  }
  std::sort(yaml.begin(), yaml.end());
  std::sort(links.begin(), links.end());
  // Each list is sorted and has three entries, so index 1 is the median.
  std::printf("resident bytes per built proxy (median of 3, %d proxies): yaml %.0f, links %.0f\n",
              kProxies, yaml[1], links[1]);

  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7", inter = "--benchmark_enable_random_interleaving=true",
              only = "--benchmark_report_aggregates_only=true";
  // These flags come after the user's own, so they take precedence over the same flags given
  // earlier. The strings must stay alive because args holds pointers into them.
  args.push_back(reps.data());
  args.push_back(inter.data());
  args.push_back(only.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Looking up a benchmark that was filtered out inserts 0, and the check below then skips the
  // ratio. Medians of 200 and 300 ms would print 1.50x.
  double y = rep.medians["BM_BuildFromYAML"], l = rep.medians["BM_BuildFromLinks"];
  if (y > 0 && l > 0) {
    std::printf("time to %d built proxies (median): yaml %.1f ms, links %.1f ms, links/yaml %.2fx\n",
                kProxies, y, l, l / y);
  }
  return 0;
}
