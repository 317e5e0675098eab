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
  // The path is resolved once into a descriptor that only names the file (O_PATH opens
  // nothing: no device driver, FIFO or terminal sees it); only a regular file is then opened
  // for reading, through that descriptor, so it is the same file that was looked at.
  Fd named(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (named.fd < 0) return Fail(sysError(errno));
  struct stat st {};
  if (::fstat(named.fd, &st) != 0) return Fail(sysError(errno));
  if (!S_ISREG(st.st_mode)) return Fail(Sprintf("%s is not a regular file", path));
  std::string self = Sprintf("/proc/self/fd/%d", named.fd);
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(sysError(errno));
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
