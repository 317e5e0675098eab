/*
 * Wraps Linux socket options, procfs reads and scheduler calls in small functions that report
 * failure as a Status, a Result or a plain fallback value. Integer options go through setInt,
 * whose failures sysError turns into errors carrying errno's text and code. Some answers outlive a
 * call: multipath TCP and fast open support are probed once per process, the address list is
 * shared under a mutex and refetched after five seconds, and the descriptor check keeps one
 * descriptor open as its probe. For pinning, PinOnePerProcessor only decides, PinThisThread binds
 * the calling thread, and SteerReusePortByCPU matches sockets to processors by index.
 */
#include "platform/net/net.hpp"

#include <ifaddrs.h>
#include <linux/filter.h>
#include <sched.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/format.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace korvel::platform {
namespace {

Status sysError(std::string_view what) {
  // Saved before anything else, since formatting may overwrite errno; for the same reason callers
  // come here straight from the failed call.
  int e = errno;
  return Fail(Error(Sprintf("%s: %s", what, std::strerror(e)),
                    std::error_code(e, std::system_category())));
}

Status setInt(int fd, int level, int opt, int value, std::string_view what) {
  if (::setsockopt(fd, level, opt, &value, sizeof(value)) != 0) return sysError(what);
  return Ok();
}

}  // namespace

Status BindToDevice(int fd, std::string_view iface) {
  // The copy supplies the terminating zero a string_view may lack; an empty name removes an
  // existing binding.
  std::string name(iface);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return sysError("bind to device");
  }
  return Ok();
}

Status SetMark(int fd, uint32_t mark) {
  return setInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(mark), "set routing mark");
}

Status SetFastOpenConnect(int fd) {
  return setInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1, "set tcp fast open");
}

// Stops at the first option that fails, leaving those already set in place. An idle time or
// interval of zero or less leaves the socket's current value alone.
Status SetKeepAlive(int fd, bool on, std::chrono::seconds idle, std::chrono::seconds interval) {
  if (auto s = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "set keep-alive"); !s) return s;
  if (!on) return Ok();
  if (idle.count() > 0) {
    if (auto s = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()),
                        "set keep-alive idle");
        !s)
      return s;
  }
  if (interval.count() > 0) {
    if (auto s = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()),
                        "set keep-alive interval");
        !s)
      return s;
  }
  return Ok();
}

Status SetNoDelay(int fd, bool on) {
  return setInt(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "set no delay");
}

Status SetResetOnClose(int fd) {
  struct linger l {};
  l.l_onoff = 1;
  l.l_linger = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    return Fail(Errorf("set linger: %s", std::strerror(errno)));
  }
  return Ok();
}

bool DescriptorsInReserve() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  const auto limit = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 30));
  // With a limit of 1024 the reserve is max(256, 128) = 256, so the answer turns true at
  // descriptor 768; with 65536 it is 8192, and the turn comes at 57344.
  const long reserve = std::max(256L, limit / 8);
  // Descriptors are handed out lowest first: the one a duplicate gets is the lowest free.
  static std::atomic<int> probe{-1};
  int p = probe.load(std::memory_order_acquire);
  if (p < 0) {
    p = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (p < 0) return true;  // none left at all
    int none = -1;
    // Threads may race to open the first probe. The loser closes its own descriptor and takes the
    // winner's, which the failed exchange has stored in `none`; the winning one stays open for
    // later calls.
    if (!probe.compare_exchange_strong(none, p)) {
      ::close(p);
      p = none;
    }
  }
  int fd = ::fcntl(p, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return true;
  ::close(fd);
  return fd >= limit - reserve;
}

int MultipathTCPProtocol() {
  // The static's initialiser runs once even with concurrent first callers, and its result holds
  // for the life of the process.
  static const int proto = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd < 0) return int{0};
    ::close(fd);
    return int{IPPROTO_MPTCP};
  }();
  return proto;
}

bool FastOpenClientSupported() {
  static const bool ok = [] {
    std::ifstream f("/proc/sys/net/ipv4/tcp_fastopen");
    int v = 0;
    if (!(f >> v)) return false;
    // Bit 0 enables the client side and bit 1 the server side: 1 and 3 give true, 2 gives false.
    // An unreadable file counts as unsupported.
    return (v & 1) != 0;
  }();
  return ok;
}

Result<uint32_t> InterfaceIndex(std::string_view iface) {
  std::string name(iface);
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) {
    return Fail(Error(Sprintf("interface %s not found", name),
                      std::error_code(errno, std::system_category())));
  }
  return idx;
}

std::vector<boost::asio::ip::address> LocalAddresses() {
  static std::mutex mu;
  static std::vector<boost::asio::ip::address> cached;
  static std::chrono::steady_clock::time_point fetched{};
  // Held across the fetch too, so callers arriving together wait for one refresh instead of each
  // walking the interfaces.
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  if (fetched != std::chrono::steady_clock::time_point{} && now - fetched < std::chrono::seconds(5)) {
    return cached;
  }
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // Interfaces without an address are listed with a null pointer here.
      if (it->ifa_addr == nullptr) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        boost::asio::ip::address_v4::bytes_type b;
        // Both sides hold the address in network byte order, so the bytes are copied unswapped.
        std::memcpy(b.data(), &sin->sin_addr, 4);
        out.emplace_back(boost::asio::ip::address_v4(b));
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        out.emplace_back(boost::asio::ip::address_v6(b));
      }
    }
    ::freeifaddrs(list);
  }
  cached = out;
  fetched = now;
  return out;
}

bool IsLocalAddress(const boost::asio::ip::address& ip) {
  if (ip.is_loopback()) return true;
  for (const auto& a : LocalAddresses()) {
    if (a == ip) return true;
  }
  return false;
}

Result<uint64_t> ResidentMemory() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return Fail(Error(std::error_code(errno, std::system_category())));
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return Fail("cannot parse /proc/self/statm");
  // The second statm field counts pages: 2000 resident pages of 4096 bytes give 8192000.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

// The processors this process may run on, in ascending order.
std::vector<int> allowedCPUs() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

}  // namespace

bool PinOnePerProcessor(int threads) {
  if (const char* v = std::getenv("KORVEL_PIN"); v && std::string_view(v) == "0") return false;
  std::vector<int> cpus = allowedCPUs();
  // A failed affinity query yields an empty list, which ends here as false.
  if (threads <= 0 || static_cast<int>(cpus.size()) != threads) return false;
  for (int i = 0; i < threads; ++i) {
    // Equal counts are not enough: two threads allowed on processors 2 and 3 fail at i = 0,
    // because thread i must get processor i.
    if (cpus[static_cast<size_t>(i)] != i) return false;
  }
  return true;
}

bool PinThisThread(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

Status SteerReusePortByCPU(int fd, size_t n) {
  // The divisor must fit the filter's 32-bit constant, and a modulo by zero is no valid program.
  if (n == 0 || n > 0xffffffffu) return Fail("steering: bad group size");
  // A = processor number; A %= n; return A (the index in the group).
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_CPU)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(n)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
    return Fail(Errorf("steering: %s", std::strerror(errno)));
  }
  return Ok();
}

void IgnoreDefaultSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    // Only the first call gets here, and it replaces nothing but the default action.
    if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace korvel::platform
