#include "core_launcher.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/format.hpp"
#include "log/log.hpp"
#include "digest.hpp"
#include "exec_snapshot.hpp"
#include "process.hpp"
#include "signature.hpp"

namespace korvel::helper {
namespace {

namespace fs = std::filesystem;

Error sysError(int err) { return Error(std::error_code(err, std::system_category())); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  auto src = OpenRegularFile(path);
  if (!src) return Fail(src.error());
  Fd in(*src);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(Sprintf("%s is larger than %d bytes", path, limit));
  }
  return out;
}

// A private copy of a file next to `beside`, mapped for reading.
struct Staged {
  std::string path;
  Fd fd;
  void* map = nullptr;
  size_t size = 0;
  struct stat source {};  // the file that was copied
  explicit Staged(int f) : fd(f) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (map) ::munmap(map, size);
  }
  std::string_view bytes() const {
    return map ? std::string_view(static_cast<const char*>(map), size) : std::string_view();
  }
};

Error tooLarge() { return Errorf("larger than %d bytes", kMaxCoreBytes); }

Result<std::unique_ptr<Staged>> stageCopy(const std::string& source, const std::string& beside) {
  auto src = OpenRegularFile(source);
  if (!src) return Fail(src.error());
  Fd in(*src);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Fail(sysError(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxCoreBytes) return Fail(tooLarge());
  std::string tmpl = beside + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(sysError(errno));
  auto staged = std::make_unique<Staged>(fd);
  staged->path = tmpl;
  staged->source = st;
  auto fail = [&](Error e) {
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno));
    }
    if (n == 0) break;
    staged->size += static_cast<size_t>(n);
    if (staged->size > kMaxCoreBytes) return fail(tooLarge());
    if (auto w = writeAll(staged->fd.fd, buf, static_cast<size_t>(n)); !w) return fail(w.error());
  }
  if (staged->size > 0) {
    void* m = ::mmap(nullptr, staged->size, PROT_READ, MAP_SHARED, staged->fd.fd, 0);
    if (m == MAP_FAILED) return fail(sysError(errno));
    staged->map = m;
  }
  return staged;
}

// Writes bytes to path through a temporary file in the same directory and a rename, so a
// reader never sees a half-written file.
Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(sysError(errno));
  Fd out(fd);
  auto fail = [&](Error e) {
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(out.fd, mode) != 0) return fail(sysError(errno));
  if (auto s = writeAll(out.fd, bytes.data(), bytes.size()); !s) return fail(s.error());
  if (::fsync(out.fd) != 0) return fail(sysError(errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(sysError(errno));
  return Ok();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the directory entry `path` when it is still the file `copied`, without resolving the
// path again after that check: its directory is opened once (a symbolic link as the last
// component is refused), and the entry is looked up and removed relative to it. An entry that is
// now `installed` (the pending file was the core itself) stays silently. Returns why the entry
// was left, or empty when it was removed (or was the core).
std::string removeIfSame(const std::string& path, const struct stat& copied,
                         const struct stat& installed) {
  fs::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return "it does not name a file";
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
    return "its directory is now a symbolic link or not a directory";
  }
  if (d.fd < 0) return sysError(errno).Text();
  struct stat now {};
  if (::fstatat(d.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError(errno).Text();
  }
  if (sameFile(now, installed)) return {};
  if (!sameFile(now, copied)) return "it is no longer the file that was copied";
  if (::unlinkat(d.fd, name.c_str(), 0) != 0) return sysError(errno).Text();
  return {};
}

}  // namespace

CoreLauncher::CoreLauncher(LauncherSettings settings, std::shared_ptr<LogBuffer> log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

std::string CoreLauncher::AllowedDigest() const {
  return helper::AllowedDigest(settings_.HelperDir, settings_.BuiltinDigest);
}

std::string CoreLauncher::Start(const StartParams& params) {
  std::string allowed = AllowedDigest();
  const std::string onlyAllowed =
      ". The helper program only allows execution of applications with the SHA256 hash: " +
      allowed + ".";
  auto refuse = [&](const std::string& digest) {
    log::Warnln("[Helper] refused to start %q: digest %q, allowed %s", params.Path, digest,
                allowed);
    return "The SHA256 hash of the program requesting execution is: " + digest + onlyAllowed;
  };
  // A first pass hashes the file where it lies, so a file that is not the allowed core is
  // never copied into memory. Only a match is copied into the sealed snapshot, whose own
  // digest is what decides. A file larger than any core is not read at all.
  std::string digest;
  if (auto fd = OpenRegularFile(params.Path)) {
    Fd in(*fd);
    struct stat st {};
    if (::fstat(in.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxCoreBytes) {
      log::Warnln("[Helper] refused to start %q: %d bytes", params.Path, st.st_size);
      return Sprintf("The program requesting execution is %d bytes, larger than the %d bytes a "
                     "core may have; it was not hashed",
                     st.st_size, kMaxCoreBytes) +
             onlyAllowed;
    }
    digest = DigestOfDescriptor(in.fd, kMaxCoreBytes).value_or(std::string());
  }
  if (digest != allowed) return refuse(digest);
  auto snap = SnapshotExecutable(params.Path, kMaxCoreBytes);
  if (!snap) return refuse("");
  Fd program(snap->Fd);
  if (snap->Digest != allowed) return refuse(snap->Digest);

  std::lock_guard lock(childMu_);
  stopLocked();
  SpawnOptions o;
  o.exec_fd = program.fd;
  o.argv = {params.Path, params.Arg};
  o.env = EnvironmentWith("SAFE_PATHS", params.HomeDir);
  o.err = Stream::kPipe;
  auto child = Spawn(o);
  if (!child) {
    std::string text = child.error().Text();
    log::Errorln("[Helper] start %q: %s", params.Path, text);
    log_->Append(text);
    return text;
  }
  int fd = child->pipe_fd;
  auto reader = RunDetached("core error stream", [fd, log = log_] {
    Fd pipe(fd);
    ReadLines(fd, [&](std::string_view line) { log->Append(line); });
  });
  if (!reader) {
    // A core whose error stream nobody reads would block on it: it does not run.
    ::close(fd);
    KillAndWait(child->pid, std::chrono::milliseconds(0));
    std::string text = reader.error().Text();
    log::Errorln("[Helper] start %q: %s", params.Path, text);
    log_->Append(text);
    return text;
  }
  child_ = child->pid;
  log::Infoln("[Helper] core %q started, pid %d", params.Path, child_);
  return "";
}

void CoreLauncher::Stop() {
  std::lock_guard lock(childMu_);
  stopLocked();
}

void CoreLauncher::stopLocked() {
  if (child_ <= 0) return;
  KillAndWait(child_, std::chrono::milliseconds(0));
  log::Infoln("[Helper] core pid %d stopped", child_);
  child_ = -1;
}

std::string CoreLauncher::ReplaceCore(const ReplaceParams& params) {
  std::lock_guard lock(childMu_);
  stopLocked();
  auto done = replaceLocked(params);
  if (!done) {
    log::Warnln("[Helper] replace_core failed: %s", done.error().Text());
    return "replace_core failed: " + done.error().Text();
  }
  log::Infoln("[Helper] core replaced from %q, digest %s", params.Pending, done->Digest);
  if (!settings_.HelperDir.empty()) {
    // The new core becomes the allowed one; a failure here leaves the old allowed digest.
    (void)writeFileAtomically(settings_.HelperDir + "/" + std::string(kAllowedDigestFile),
                              done->Digest, 0644);
  }
  if (!done->Left.empty()) {
    log::Warnln("[Helper] replace_core: %q left in place: %s", params.Pending, done->Left);
    return Sprintf("core replaced; the pending file %q was not removed: %s", params.Pending,
                   done->Left);
  }
  return "";
}

Result<CoreLauncher::Replaced> CoreLauncher::replaceLocked(const ReplaceParams& params) {
  if (settings_.HelperDir.empty()) return Fail("no helper dir");
  // Only the core beside the helper can be replaced.
  std::error_code ec;
  fs::path corePath = fs::path(settings_.HelperDir) / settings_.CoreName;
  fs::path target = fs::absolute(params.Target, ec);
  if (ec || params.Target.empty()) return Fail(Sprintf("target %q is not the core", params.Target));
  fs::path targetDir = fs::weakly_canonical(target.parent_path(), ec);
  fs::path helperDir = fs::weakly_canonical(settings_.HelperDir, ec);
  if (ec || targetDir != helperDir || target.filename() != settings_.CoreName) {
    return Fail(Sprintf("target %q is not the core %q", params.Target, corePath.string()));
  }
  if (settings_.ReplaceKey.empty()) return Fail("no signing key configured");

  auto sig = readSmallFile(params.Pending + ".sig", 4096);
  if (!sig) return Fail(Sprintf("read %s.sig: %s", params.Pending, sig.error().Text()));
  // The pending file is copied once into a private file beside the helper (a directory only
  // the helper writes); the signature is checked on that copy, and the copy is what becomes
  // the core, so a pending file changed after the check cannot slip in.
  auto staged = stageCopy(params.Pending, corePath.string());
  if (!staged) return Fail(Sprintf("read %s: %s", params.Pending, staged.error().Text()));
  Staged& st = **staged;
  auto discard = [&](Error e) {
    ::unlink(st.path.c_str());
    return Fail(std::move(e));
  };
  if (auto v = VerifyEd25519(settings_.ReplaceKey, st.bytes(), *sig); !v) {
    return discard(Errorf("%s: %s", params.Pending, v.error().Text()));
  }
  Replaced done{Sha256Hex(st.bytes()), {}};
  struct stat installed {};
  if (::fchmod(st.fd.fd, 0755) != 0 || ::fsync(st.fd.fd) != 0 ||
      ::fstat(st.fd.fd, &installed) != 0 || ::rename(st.path.c_str(), corePath.c_str()) != 0) {
    return discard(Errorf("write %s: %s", corePath.string(), sysError(errno).Text()));
  }
  // A move: the pending file goes once the new core is in place, but only the file that was
  // read (the caller may have changed what the path names since).
  if (settings_.BeforePendingRemoved) settings_.BeforePendingRemoved();
  done.Left = removeIfSame(params.Pending, st.source, installed);
  return done;
}

}  // namespace korvel::helper
