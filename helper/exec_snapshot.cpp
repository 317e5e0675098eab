#include "exec_snapshot.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/format.hpp"
#include "digest.hpp"

namespace korvel::helper {
namespace {

Error sysError(int err) { return Error(std::error_code(err, std::system_category())); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<int> OpenRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(sysError(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Sprintf("%s is not a regular file", path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<ExecSnapshot> SnapshotExecutable(const std::string& path, uint64_t limit) {
  auto src = OpenRegularFile(path);
  if (!src) return Fail(src.error());
  Fd in(*src);
  int mfd = ::memfd_create("core", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return Fail(sysError(errno));
  Fd mem(mfd);
  // The bytes are hashed as they go into the copy. Nobody else holds a descriptor of it (only
  // a process with the helper's own rights could reach it through /proc), and once sealed it
  // cannot change, so this is the digest of what will run.
  Sha256 hash;
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) return Fail(Errorf("%s is larger than %d bytes", path, limit));
    hash.Update(buf, static_cast<size_t>(n));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(mem.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError(errno));
      }
      off += w;
    }
  }
  if (::fcntl(mem.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0) {
    return Fail(sysError(errno));
  }
  ExecSnapshot snap{mem.fd, hash.FinalHex()};
  mem.fd = -1;
  return snap;
}

}  // namespace korvel::helper
