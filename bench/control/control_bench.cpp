// Control-channel figures against the real core binary:
//   - start of the process to its first answered action, and idle resident memory;
//   - getIsInit round trips: actions per second and p50/p99 latency, 1 and 64 in flight,
//     side by side with an echo endpoint (this program run with --echo) that answers the same
//     lines with the same reply and no work at all, in interleaved rounds: the echo's figure
//     is the limit of this client and the kernel's loopback on this machine.
// Every figure is printed with the machine it was taken on (CPU model, processors, load).
// Usage: control_bench [rounds] [actions-per-round]; KORVEL_CORE names another core binary to
// measure (an older build, for figures side by side).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string cpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

std::string load() {
  double avg[3] = {0, 0, 0};
  if (::getloadavg(avg, 3) != 3) return "load unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return buf;
}

// --echo <port>: dials like the core and answers every line of a read with one write.
int echo(const char* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buf(64 * 1024);
  std::string pending, out;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return 0;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t pos = 0, nl;
    while ((nl = pending.find('\n', pos)) != std::string::npos) {
      // {"id":"123","method":"getIsInit"}
      size_t idStart = pos + 7, idEnd = pending.find('"', idStart);
      out += "{\"id\":\"";
      out.append(pending, idStart, idEnd - idStart);
      out += "\",\"method\":\"getIsInit\",\"data\":false,\"code\":0}\n";
      pos = nl + 1;
    }
    pending.erase(0, pos);
    for (size_t sent = 0; sent < out.size();) {
      ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return 0;
      sent += static_cast<size_t>(w);
    }
    out.clear();
  }
}

struct Running {
  AppLink link;
  Child child;
  double startUs;
};

Running start(const std::string& binary, std::vector<std::string> args) {
  auto link = AppLink::ListenTcp(0);
  SpawnOptions opts;
  opts.CaptureStdout = true;
  args.push_back(link->Endpoint());
  auto t0 = Clock::now();
  auto child = Spawn(binary, args, opts);
  if (!child || !link->Accept(Millis(10000))) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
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
  std::vector<Clock::time_point> sent(static_cast<size_t>(total));
  std::vector<double> latency;
  latency.reserve(static_cast<size_t>(total));
  int next = 0, done = 0;
  std::string out;
  auto queue = [&] {
    sent[static_cast<size_t>(next)] = Clock::now();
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
      latency.push_back(usSince(sent[static_cast<size_t>(id)]));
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

struct Series {
  std::vector<double> rate, p50, p99;
  void add(const Figures& f) {
    rate.push_back(f.perSecond);
    p50.push_back(f.p50);
    p99.push_back(f.p99);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) return echo(argv[2]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int actions = argc > 2 ? std::atoi(argv[2]) : 200000;
  std::signal(SIGPIPE, SIG_IGN);
  const char* other = std::getenv("KORVEL_CORE");
  const std::string core = other && *other ? other : KORVEL_CORE_BINARY;
  const std::string self = "/proc/self/exe";

  std::printf("machine: %s, %ld processors, %s\n", cpuModel().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN), load().c_str());

  std::vector<double> startUs, rss;
  for (int i = 0; i < rounds; ++i) {
    Running r = start(core, {});
    startUs.push_back(r.startUs);
    rss.push_back(static_cast<double>(rssKiB(r.child.Pid)));
    stop(r);
  }
  std::printf("start to first answer: median %.0f us (min %.0f, max %.0f); %s\n",
              median(startUs), *std::min_element(startUs.begin(), startUs.end()),
              *std::max_element(startUs.begin(), startUs.end()), load().c_str());
  std::printf("idle RSS after first answer: median %.0f KiB (min %.0f, max %.0f)\n",
              median(rss), *std::min_element(rss.begin(), rss.end()),
              *std::max_element(rss.begin(), rss.end()));

  Running c = start(core, {});
  Running e = start(self, {"--echo"});
  for (int inFlight : {1, 64}) {
    Series sc, se;
    int n = inFlight == 1 ? actions / 10 : actions;
    for (int i = 0; i < rounds; ++i) {
      sc.add(roundTrips(c.link, n, inFlight));
      se.add(roundTrips(e.link, n, inFlight));
    }
    auto line = [&](const char* who, const Series& s) {
      std::printf("  %-6s %9.0f actions/s  p50 %7.1f us  p99 %7.1f us\n", who, median(s.rate),
                  median(s.p50), median(s.p99));
    };
    std::printf("getIsInit, %d in flight (medians of %d interleaved rounds; %s):\n", inFlight,
                rounds, load().c_str());
    line("core", sc);
    line("echo", se);
    std::printf("  core/echo: %.2f of the rate, p99 %.2fx\n", median(sc.rate) / median(se.rate),
                median(sc.p99) / median(se.p99));
  }
  std::printf("core RSS after load: %ld KiB\n", rssKiB(c.child.Pid));
  stop(c);
  stop(e);
}
