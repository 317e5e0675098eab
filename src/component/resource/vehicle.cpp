#include "component/resource/vehicle.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/format.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/resource/blocking.hpp"

namespace korvel::resource {

namespace {

std::atomic<bool> gETag{true};

Error errnoError(std::string_view what, const std::string& path, int err) {
  return Error(Sprintf("%s %s: %s", what, path, std::strerror(err)),
               std::error_code(err, std::generic_category()));
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Makes every missing directory above path, 0755 each.
Status makeParents(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return Ok();
  std::string dir = path.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Ok() : Fail(errnoError("mkdir", dir, ENOTDIR));
  }
  if (auto up = makeParents(dir); !up) return up;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(errnoError("mkdir", dir, errno));
  return Ok();
}

// MD5 of a body taken on the blocking pool while it is still arriving: the I/O thread only
// appends and says how far the buffer is filled; one pool task at a time hashes what has
// arrived since (a piece of at least kStep bytes), so the download and the digest overlap.
// The buffer must not move while a task runs (its capacity is reserved), and Finish, on the
// pool, waits for the task before it hashes the rest. Bytes given to Inline are hashed at
// at once, after what a task left (then no task runs again: the order of the pieces holds).
class pipelinedMd5 : public std::enable_shared_from_this<pipelinedMd5> {
 public:
  static constexpr size_t kStep = 1 << 20;
  pipelinedMd5() : md_(EVP_MD_CTX_new()) {
    ok_ = md_ && EVP_DigestInit_ex(md_.get(), EVP_md5(), nullptr) == 1;
  }
  bool Ok() const { return ok_; }

  void Inline(std::string_view chunk) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !running_; });
    if (hashed_ < filled_) EVP_DigestUpdate(md_.get(), data_ + hashed_, filled_ - hashed_);
    EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    data_ = nullptr;
    hashed_ = filled_ = 0;
    inlineOnly_ = true;
  }
  void Appended(const char* data, size_t filled) {
    std::lock_guard l(mu_);
    data_ = data;
    filled_ = filled;
    if (running_ || filled_ - hashed_ < kStep) return;
    running_ = true;
    net::post(BlockingPool(), [self = shared_from_this()] { self->work(); });
  }
  Result<Hash> Finish(const char* data, size_t filled) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !running_; });
    if (!inlineOnly_ && filled > hashed_)
      EVP_DigestUpdate(md_.get(), data + hashed_, filled - hashed_);
    Hash h{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), h.data(), &n);
    return h;
  }

 private:
  void work() {
    std::unique_lock l(mu_);
    while (filled_ - hashed_ >= kStep) {
      const char* from = data_ + hashed_;
      size_t to = filled_;
      size_t n = to - hashed_;
      l.unlock();
      EVP_DigestUpdate(md_.get(), from, n);
      l.lock();
      hashed_ = to;
    }
    running_ = false;
    cv_.notify_all();
  }

  std::unique_ptr<EVP_MD_CTX, mdFree> md_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t filled_ = 0;
  size_t hashed_ = 0;
  bool running_ = false;
  bool inlineOnly_ = false;
};

}  // namespace

Hash HashOf(std::string_view bytes) {
  Hash h{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), h.data(), &n, EVP_md5(), nullptr);
  return h;
}

void SetETagSupport(bool on) { gETag.store(on); }
bool ETagSupport() { return gETag.load(); }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes) {
  if (auto st = makeParents(path); !st) return st;
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return Fail(errnoError("create", tmp, errno));
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(errnoError(what, path, err));
  };
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail("chmod", errno);
  }
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(errnoError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(errnoError("rename", path, err));
  }
  return Ok();
}

net::awaitable<Result<ReadResult>> FileVehicle::Read(CancellerPtr, Hash) {
  // Named before it is awaited (g++ 12 breaks closures built inside a co_await).
  auto read = [path = path_]() -> Result<ReadResult> {
    auto bytes = ReadFile(path);
    if (!bytes) return Fail(bytes.error());
    ReadResult r;
    r.Digest = HashOf(*bytes);
    r.Bytes = std::move(*bytes);
    return r;
  };
  co_return co_await RunBlocking(std::move(read));
}

Status FileVehicle::Write(std::string_view bytes) { return WriteFileAtomic(path_, bytes); }

Status HTTPVehicle::Write(std::string_view bytes) { return WriteFileAtomic(o_.Path, bytes); }

net::awaitable<Result<ReadResult>> HTTPVehicle::Read(CancellerPtr cancel, Hash previous) {
  constant::Context ctx;
  if (o_.Timeout.count() > 0) ctx = constant::Context::WithTimeout(o_.Timeout);
  Headers headers;
  for (const auto& [name, values] : o_.Header) {
    for (const auto& v : values) headers.emplace_back(name, v);
  }
  bool etag = ETagSupport();
  bool conditional = false;
  if (etag && !IsZero(previous)) {
    auto rec = cachefile::Cache().GetETagWithHash(o_.Url);
    if (rec.Hash == previous && !rec.ETag.empty()) {
      headers.emplace_back("If-None-Match", rec.ETag);
      conditional = true;
    }
  }
  HttpOptions http = o_.Http;
  http.Proxy = o_.Proxy;
  http.Cancel = cancel;
  auto resp =
      co_await HttpRequest(ctx, o_.Url, "GET", std::move(headers), std::string(), std::move(http));
  if (!resp) co_return Fail(resp.error());
  HttpResponse& r = **resp;
  if (o_.InRead) o_.InRead(r);
  int code = r.StatusCode();
  if (code == 304 && conditional) co_return ReadResult{{}, previous};
  if (code < 200 || code > 299) co_return Fail(r.StatusText());

  // The digest is taken as the bytes arrive: on the blocking pool, beside the download, when
  // the body's length is known (its buffer then never moves), else here piece by piece.
  ReadResult out;
  bool sized = false;
  if (auto len = r.Header("Content-Length"); !len.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(len.c_str(), &end, 10);
    if (end && *end == '\0' && (o_.SizeLimit <= 0 || n <= static_cast<uint64_t>(o_.SizeLimit)) &&
        n <= (uint64_t{1} << 31)) {
      out.Bytes.reserve(static_cast<size_t>(n));
      sized = true;
    }
  }
  auto digest = std::make_shared<pipelinedMd5>();
  if (!digest->Ok()) co_return Fail("md5 unavailable");
  std::function<Status(std::string_view)> sink = [&](std::string_view chunk) -> Status {
    if (!sized || out.Bytes.size() + chunk.size() > out.Bytes.capacity()) {
      sized = false;
      digest->Inline(chunk);
      out.Bytes.append(chunk);
      return Ok();
    }
    out.Bytes.append(chunk);
    digest->Appended(out.Bytes.data(), out.Bytes.size());
    return Ok();
  };
  auto st = co_await r.ReadBody(std::move(sink), o_.SizeLimit);
  // Whatever happened, the hasher lets go of the buffer before it goes.
  auto finish = [digest, data = out.Bytes.data(), size = out.Bytes.size()]() {
    return digest->Finish(data, size);
  };
  auto digested = co_await RunBlocking(std::move(finish));
  if (!st) co_return Fail(st.error());
  if (!digested) co_return Fail(digested.error());
  out.Digest = *digested;
  if (etag) {
    cachefile::EtagWithHash rec{out.Digest, r.Header("ETag"), std::chrono::system_clock::now()};
    // Awaited so that the next refresh finds it; a failed write is logged by the cache.
    (void)co_await cachefile::Cache().SetETagWithHash(o_.Url, rec).Async();
  }
  co_return out;
}

}  // namespace korvel::resource
