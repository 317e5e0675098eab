// Control-channel figures against the real core binary:
//   - start of the process to its first answered action, and idle resident memory;
//   - getIsInit round trips: actions per second and p50/p99 latency, 1 and 64 in flight.
// Usage: control_bench [rounds] [actions-per-round]; KORVEL_CORE names another core binary to
// measure (an older build, for figures side by side).

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app_link.hpp"

using namespace korvel::applink;
using Clock = std::chrono::steady_clock;

namespace {

double usSince(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  std::string unit;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value >> unit;
      return value;
    }
    std::getline(status, unit);
  }
  return -1;
}

struct Running {
  AppLink link;
  Child child;
  double startUs;
};

Running start() {
  auto link = AppLink::ListenTcp(0);
  SpawnOptions opts;
  opts.CaptureStdout = true;
  auto t0 = Clock::now();
  const char* other = std::getenv("KORVEL_CORE");
  auto child = Spawn(other && *other ? other : KORVEL_CORE_BINARY, {link->Endpoint()}, opts);
  if (!child || !link->Accept(Millis(10000))) {
    std::fprintf(stderr, "cannot start the core\n");
    std::exit(1);
  }
  link->SendLine(R"({"id":"0","method":"getIsInit"})");
  auto line = link->ReadLine(Millis(10000));
  if (!line) std::exit(1);
  return Running{std::move(*link), std::move(*child), usSince(t0)};
}

void stop(Running& r) {
  r.link.Close();
  r.child.Wait(Millis(10000));
}

struct Figures {
  double perSecond, p50, p99;
};

// The client side stays cheap so that it measures the core: ids are found without a JSON
// parser, and the lines that refill the window after one read go out in one write.
Figures roundTrips(AppLink& link, int total, int inFlight) {
  std::vector<Clock::time_point> sent(total);
  std::vector<double> latency;
  latency.reserve(total);
  int next = 0, done = 0;
  std::string out;
  auto queue = [&] {
    sent[next] = Clock::now();
    out += "{\"id\":\"" + std::to_string(next) + "\",\"method\":\"getIsInit\"}\n";
    ++next;
  };
  auto t0 = Clock::now();
  while (next < std::min(total, inFlight)) queue();
  link.SendRaw(out);
  out.clear();
  std::string buf;
  char chunk[65536];
  while (done < total) {
    ssize_t n = ::read(link.Fd(), chunk, sizeof chunk);
    if (n <= 0) {
      std::fprintf(stderr, "lost a reply\n");
      std::exit(1);
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos = 0, nl;
    while ((nl = buf.find('\n', pos)) != std::string::npos) {
      // {"id":"123",...
      int id = std::atoi(buf.c_str() + pos + 7);
      latency.push_back(usSince(sent[id]));
      ++done;
      if (next < total) queue();
      pos = nl + 1;
    }
    buf.erase(0, pos);
    if (!out.empty()) {
      link.SendRaw(out);
      out.clear();
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(latency.begin(), latency.end());
  return {total / secs, latency[latency.size() / 2], latency[latency.size() * 99 / 100]};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int actions = argc > 2 ? std::atoi(argv[2]) : 200000;
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<double> startUs, rss;
  for (int i = 0; i < rounds; ++i) {
    Running r = start();
    startUs.push_back(r.startUs);
    rss.push_back(rssKiB(r.child.Pid));
    stop(r);
  }
  std::printf("start to first answer: median %.0f us (min %.0f, max %.0f)\n", median(startUs),
              *std::min_element(startUs.begin(), startUs.end()),
              *std::max_element(startUs.begin(), startUs.end()));
  std::printf("idle RSS after first answer: median %.0f KiB\n", median(rss));

  Running r = start();
  for (int inFlight : {1, 64}) {
    std::vector<double> rate, p50, p99;
    int n = inFlight == 1 ? actions / 10 : actions;
    for (int i = 0; i < rounds; ++i) {
      auto f = roundTrips(r.link, n, inFlight);
      rate.push_back(f.perSecond);
      p50.push_back(f.p50);
      p99.push_back(f.p99);
    }
    std::printf("getIsInit, %2d in flight: %.0f actions/s, p50 %.1f us, p99 %.1f us (medians of %d)\n",
                inFlight, median(rate), median(p50), median(p99), rounds);
  }
  std::printf("RSS after load: %ld KiB\n", rssKiB(r.child.Pid));
  stop(r);
}
