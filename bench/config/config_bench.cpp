// Decodes one configuration document and prints "wall_ms=... peak_rss_kb=...".
// Without an argument it runs compare.py, which generates the 20 MB document and prints our
// figures beside python3-yaml's C loader, each measured in a fresh process.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::string self = argv[0];
    execl("/usr/bin/python3", "python3", KORVEL_BENCH_COMPARE, "--driver", self.c_str(),
          static_cast<char*>(nullptr));
    std::perror("exec /usr/bin/python3");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  std::string text;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 1;
    }
    in.seekg(0, std::ios::end);
    text.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto cfg = korvel::config::UnmarshalRawConfigOwned(std::move(text));
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (!cfg) {
    std::fprintf(stderr, "decode failed: %s\n", cfg.error().Text().c_str());
    return 1;
  }
  if (cfg->Proxy.size() != 50000 || cfg->Rule.size() != 100001) {
    std::fprintf(stderr, "unexpected document: %zu proxies, %zu rules\n", cfg->Proxy.size(),
                 cfg->Rule.size());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("wall_ms=%.1f peak_rss_kb=%ld\n", ms.count(), ru.ru_maxrss);
  return 0;
}
