/*
 * Finds a socket's owner in two stages: the kernel's socket tables give a uid and inode for an
 * address and port, then a scan of /proc gives the process with a descriptor on that inode.
 * FindProcessOwner drives both and may call querySockDiag several times, by exact connection first
 * and by table dump last. The system can change between the stages, so a socket that was found may
 * still have no process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/format.hpp"
#include "platform/process/process.hpp"

namespace korvel::platform {

namespace {

// Sole owner of a descriptor, closed on every return path. A negative value is held but not
// closed, so a failed socket call can be wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
Error sysError(const char* what) {
  std::error_code ec(errno, std::system_category());
  return Error(Sprintf("%s: %s", what, ec.message()), ec);
}

// Serves as a plain state value in replies and as a bit position in the request mask, where 1u <<
// 1 gives 2.
constexpr uint8_t TCP_ESTABLISHED_STATE = 1;

struct SocketEntry {
  uint32_t uid = 0;
  uint32_t inode = 0;
};

// Addresses go in as raw network-order bytes. For IPv4 only the first of the four words is
// written; the others stay zero because the request starts zeroed.
void putAddr(__be32* out, const IpAddr& ip, bool v4) {
  if (v4) {
    auto b = ip.As4();
    std::memcpy(out, b.data(), 4);
  } else {
    auto b = ip.As16();
    std::memcpy(out, b.data(), 16);
  }
}

// With a peer: asks the kernel for exactly the connection (srcIP:srcPort -> peer), a hash
// lookup. Without: dumps the sockets of the family and protocol whose source port is srcPort
// (the kernel filters on the port while it walks its tables) and picks the one bound to srcIP;
// for UDP an unspecified local address counts too, an exact address being preferred.
Result<std::optional<SocketEntry>> querySockDiag(int family, int protocol, const IpAddr& srcIP,
                                                 uint16_t srcPort, const AddrPort* peer) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Fail(sysError("sock_diag socket"));
  bool wantV4 = family == AF_INET;
  // Header and request are sent as one block, and the zeroed start leaves unset fields as
  // wildcards in a dump.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (peer ? 0 : NLM_F_DUMP);
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  // TCP: established connections only (a socket still in SYN-SENT is not a client yet).
  msg.req.idiag_states = protocol == IPPROTO_TCP ? (1u << TCP_ESTABLISHED_STATE) : ~0u;
  msg.req.id.idiag_sport = htons(srcPort);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer) {
    putAddr(msg.req.id.idiag_src, srcIP, wantV4);
    putAddr(msg.req.id.idiag_dst, peer->Addr, wantV4);
    msg.req.id.idiag_dport = htons(peer->Port);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return Fail(sysError("sock_diag send"));
  }

  std::array<uint8_t, 16> want16 = srcIP.As16();
  std::optional<SocketEntry> exact, unspecified;
  // Kept per thread to spare the stack 32 KiB on each call, and aligned because headers are read
  // in place.
  alignas(nlmsghdr) static thread_local std::array<char, 32768> buf;
  for (bool more = true; more;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("sock_diag recv"));
    }
    if (n == 0) break;
    more = peer == nullptr;  // an exact query is answered by one message
    size_t total = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= total;) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + off);
      // A length below the header size could stop the walk from advancing, and one above the
      // remaining bytes would read past the data received. Either ends this datagram.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;
      // Advances before any continue below. Lengths round up to a multiple of 4, so 70 moves by
      // 72; that may pass total, which the loop condition handles.
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) {
        more = false;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail("sock_diag: short error");
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // No such connection is an empty result, not a failure, so the caller can go on to its
        // next hint or the dump.
        if (peer && e->error == -ENOENT) return std::optional<SocketEntry>();
        // Netlink reports errors negated: -13 becomes errno 13, which sysError then picks up.
        errno = -e->error;
        return Fail(sysError("sock_diag"));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != srcPort) continue;
      if (protocol == IPPROTO_TCP && d->idiag_state != TCP_ESTABLISHED_STATE) continue;
      const auto* a = reinterpret_cast<const uint8_t*>(d->id.idiag_src);
      bool isUnspecified = true;
      size_t alen = wantV4 ? 4 : 16;
      for (size_t i = 0; i < alen; ++i) isUnspecified = isUnspecified && a[i] == 0;
      bool same = false;
      if (srcIP.IsValid()) {
        if (wantV4) {
          same = srcIP.Is4() && std::memcmp(a, srcIP.As4().data(), 4) == 0;
        } else {
          // An IPv6 socket may carry an IPv4 peer as ::ffff:a.b.c.d; compare 16-byte forms.
          same = std::memcmp(a, want16.data(), 16) == 0;
        }
      }
      SocketEntry entry{d->idiag_uid, d->idiag_inode};
      // The first match is kept and the dump is still read to its end, so an exact address found
      // late beats an unspecified one seen earlier.
      if (same && !exact) exact = entry;
      if (protocol == IPPROTO_UDP && isUnspecified && !unspecified) unspecified = entry;
    }
  }
  if (exact) return exact;
  return unspecified;
}

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The process holding the socket inode, searching processes of the given uid first.
std::optional<int> findPidByInode(uint32_t inode, uint32_t uid) {
  std::string target = Sprintf("socket:[%d]", inode);
  // Pass 0 takes processes whose uid equals the socket's, pass 1 the rest, since a socket can be
  // held by a process of another user. Together they visit each process at most once unless its
  // uid changes.
  for (int pass = 0; pass < 2; ++pass) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    while (dirent* e = ::readdir(proc)) {
      if (!isNumber(e->d_name)) continue;
      struct stat st {};
      // Processes may exit during the scan; one that has gone is skipped.
      if (::fstatat(dirfd(proc), e->d_name, &st, 0) != 0) continue;
      if ((pass == 0) != (st.st_uid == uid)) continue;
      std::string fdDir = Sprintf("/proc/%s/fd", e->d_name);
      int dfd = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // Without permission to open another user's fd directory the process is passed over, so its
      // sockets end up as not found.
      if (dfd < 0) continue;
      // On success the stream takes over dfd and closedir closes both; on failure dfd is still
      // ours to close.
      DIR* fds = ::fdopendir(dfd);
      if (!fds) {
        ::close(dfd);
        continue;
      }
      bool found = false;
      char link[64];
      while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dirfd(fds), f->d_name, link, sizeof(link));
        // readlinkat adds no terminating NUL, so the length is compared first. That also keeps
        // socket:[471] from matching socket:[4711].
        if (n > 0 && static_cast<size_t>(n) == target.size() &&
            std::memcmp(link, target.data(), target.size()) == 0) {
          found = true;
          break;
        }
      }
      ::closedir(fds);
      if (found) {
        int pid = std::atoi(e->d_name);
        ::closedir(proc);
        return pid;
      }
    }
    ::closedir(proc);
  }
  return std::nullopt;
}

}  // namespace

Result<ProcessOwner> FindProcessOwner(std::string_view network, const IpAddr& srcIP,
                                      uint16_t srcPort, std::span<const AddrPort> peerHints) {
  int protocol;
  if (network == "tcp") {
    protocol = IPPROTO_TCP;
  } else if (network == "udp") {
    protocol = IPPROTO_UDP;
  } else {
    return Fail(kErrInvalidNetwork);
  }
  IpAddr src = srcIP.Unmap();
  // The families to ask, each with the source in that family's form: an IPv4 client may
  // also be a dual-stack IPv6 socket showing its address as ::ffff:a.b.c.d.
  struct Query {
    int family;
    IpAddr src;
  };
  std::vector<Query> queries;
  if (!src.IsValid() || src.Is4()) {
    queries.push_back({AF_INET, src});
    if (src.IsValid()) queries.push_back({AF_INET6, IpAddr::V6(src.As16())});
  } else {
    queries.push_back({AF_INET6, src});
  }
  std::optional<SocketEntry> entry;
  // Exact lookups first: a TCP dump walks the whole connection table.
  if (protocol == IPPROTO_TCP && src.IsValid()) {
    for (const auto& hint : peerHints) {
      IpAddr peerIP = hint.Addr.Unmap();
      if (!peerIP.IsValid() || hint.Port == 0) continue;
      for (const auto& q : queries) {
        // An IPv4 socket cannot be connected to a true IPv6 peer.
        if (q.family == AF_INET && !peerIP.Is4()) continue;
        AddrPort peer{q.family == AF_INET ? peerIP : IpAddr::V6(peerIP.As16()), hint.Port};
        auto r = querySockDiag(q.family, protocol, q.src, srcPort, &peer);
        if (!r) return Fail(r.error());
        if (*r) {
          entry = *r;
          break;
        }
      }
      if (entry) break;
    }
  }
  // Runs only if no hint matched, and stops at the first family that yields an entry.
  for (size_t i = 0; !entry && i < queries.size(); ++i) {
    auto r = querySockDiag(queries[i].family, protocol, queries[i].src, srcPort, nullptr);
    if (!r) return Fail(r.error());
    entry = *r;
  }
  // Inode 0 means the socket is no longer attached to any descriptor, so no process could be found
  // for it.
  if (!entry || entry->inode == 0) return Fail(kErrProcessNotFound);
  auto pid = findPidByInode(entry->inode, entry->uid);
  if (!pid) return Fail(kErrProcessNotFound);
  std::string exe = Sprintf("/proc/%d/exe", *pid);
  std::string path(4096, '\0');
  ssize_t n = ::readlink(exe.c_str(), path.data(), path.size());
  if (n < 0) return Fail(sysError("readlink exe"));
  // readlink returns the length without a NUL; trimming drops the unused zero bytes.
  path.resize(static_cast<size_t>(n));
  return ProcessOwner{entry->uid, *pid, std::move(path)};
}

}  // namespace korvel::platform
