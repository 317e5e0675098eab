/*
 * Keeps one piece of provider content loaded and fresh. The first load tries the local copy, then
 * the bundle, then the vehicle, and starts the background refresh: an inotify watch for a file
 * vehicle, otherwise a timed loop when the interval is above zero. Bytes from these sources, and
 * bytes a caller pushes in, meet in loadBuf on the blocking pool, where one mutex orders digest
 * check, parse, write and hook. The failure count it shares with update() sets the loop's
 * back-off. Close only raises a flag and cancels; loop and watcher then end by themselves.
 */
#include "component/resource/fetcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "component/resource/blocking.hpp"
#include "component/resource/http.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"

namespace korvel::resource {

using namespace std::chrono_literals;

net::thread_pool& BlockingPool() {
  // The pool is allocated and not deleted, so no static destructor joins its threads at exit while
  // a job may still be running. A quarter of the hardware threads, kept within 2 to 4: 12 give 3,
  // 64 give 4, and an unknown count (0) gives 2.
  static net::thread_pool* pool =
      new net::thread_pool(std::clamp<unsigned>(std::thread::hardware_concurrency() / 4, 2, 4));
  return *pool;
}

namespace {

class systemClock final : public Clock {
 public:
  SystemTime Now() override { return std::chrono::system_clock::now(); }
  // Returns true after the full wait and false when cancelled; a zero or negative wait returns at
  // once without a timer.
  net::awaitable<bool> Sleep(std::chrono::nanoseconds d, CancellerPtr cancel) override {
    if (cancel && cancel->Cancelled()) co_return false;
    if (d <= 0ns) co_return true;
    auto ex = co_await net::this_coro::executor;
    auto timer = std::make_shared<net::steady_timer>(ex, d);
    uint64_t id = 0;
    if (cancel) {
      // Cancel may be called from another thread and a timer is not thread-safe, so the cancel is
      // posted to the coroutine's executor. The shared pointer keeps the timer alive if that post
      // runs after the coroutine has finished. An id of 0 is taken as already cancelled.
      id = cancel->OnCancel([timer, ex] { net::post(ex, [timer] { timer->cancel(); }); });
      if (id == 0) co_return false;
    }
    auto [ec] = co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    if (cancel) cancel->Forget(id);
    // The second check catches a cancellation that came after the timer had expired, when ec is
    // clear.
    co_return !ec && !(cancel && cancel->Cancelled());
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<systemClock>();
  return c;
}

// Doubles from 10s up to the interval: with 60s, failures 0, 1, 2, 3 give 10s, 20s, 40s, 60s. An
// interval of 10s or less is returned as it is. The loop stops once d reaches max, so a large
// failure count costs nothing.
std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds interval, int failures) {
  auto min = std::min<std::chrono::nanoseconds>(interval, 10s);
  auto max = interval;
  if (min >= max) return max;
  auto d = min;
  for (int i = 0; i < failures && d < max; ++i) d *= 2;
  return std::clamp(d, min, max);
}

namespace detail {

// Must be owned by a shared_ptr, since its coroutines call shared_from_this. A running loop or
// watcher holds its own reference, so dropping the outside pointers does not end it; Close does.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  // Without an executor in the options, the refresh loop and the watcher run on the blocking pool;
  // either way they go through one strand.
  FetcherCore(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle,
              BundleOpener bundle, Hooks hooks, FetcherOptions opts)
      : name_(std::move(name)),
        interval_(interval),
        vehicle_(std::move(vehicle)),
        bundle_(std::move(bundle)),
        hooks_(std::move(hooks)),
        strand_(net::make_strand(
            opts.Executor ? opts.Executor : net::any_io_executor(BlockingPool().get_executor()))),
        clock_(opts.Clock ? opts.Clock : SystemClock()),
        cancel_(std::make_shared<Canceller>()) {}

  const std::string& Name() const { return name_; }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  SystemTime UpdatedAt() const {
    std::lock_guard l(mu_);
    return updatedAt_;
  }
  int Failures() const { return failures_.load(); }

  // Not under the lock: a parse in progress may take long, and Close may come from onUpdate.
  void Close() {
    closed_.store(true);
    cancel_->Cancel();
  }

  // ---- accepting content ----

  // Everything that decides whether bytes become the content, under one lock and off the I/O
  // threads: digest, parse, local copy, onUpdate.
  Result<Outcome> loadBuf(const std::string& bytes, bool write, const Hash& digest) {
    // Held through Parse, Write and OnUpdate, so overlapping updates are applied one after the
    // other. The mutex is not recursive: a hook must not call UpdatedAt on this core or wait for
    // another update of it.
    std::lock_guard l(mu_);
    if (closed_.load()) return Fail(kErrCanceled);
    if (digest == hash_) {
      // The local copy is not rewritten, but its modification time moves to now, because initial()
      // judges the age of the content by it after a restart.
      if (write) touch(vehicle_->Path());
      updatedAt_ = clock_->Now();
      failures_.store(0);
      return Outcome{nullptr, true};
    }
    // Empty bytes leave the content, its time and the failure count alone. The null value lets
    // initial() tell this from real content.
    if (bytes.empty()) return Outcome{nullptr, true};
    auto parsed = hooks_.Parse(bytes);
    if (!parsed) {
      failures_.fetch_add(1);
      return Fail(parsed.error());
    }
    failures_.store(0);
    if (write) {
      // A failed write returns before hash_ changes, so the same bytes are parsed and written
      // again next time instead of passing as unchanged.
      if (auto st = vehicle_->Write(bytes); !st) return Fail(st.error());
    }
    // Close does not wait for the lock, so it may have come during the parse or the write; the
    // hook is then skipped.
    if (closed_.load()) return Fail(kErrCanceled);
    updatedAt_ = clock_->Now();
    hash_ = digest;
    if (hooks_.OnUpdate) hooks_.OnUpdate(*parsed);
    return Outcome{std::move(*parsed), false};
  }

  net::awaitable<Result<Outcome>> update() {
    auto self = shared_from_this();
    // The digest is copied and the lock released before the read, so a slow download does not
    // block UpdatedAt or another update.
    Hash current = hash();
    auto read = co_await vehicle_->Read(cancel_, current);
    if (!read) {
      // Only read failures are counted here; loadBuf counts parse failures itself.
      failures_.fetch_add(1);
      co_return Fail(read.error());
    }
    // For a file vehicle the path is the source itself, and writing it back could set off its own
    // watcher.
    bool write = vehicle_->Type() != VehicleType::File;
    // Closures are named before they are awaited: g++ 12 corrupts closures and aggregates
    // with members such as strings when they are built inside a co_await expression.
    auto accept = [self, r = std::move(*read), write]() {
      return self->loadBuf(r.Bytes, write, r.Digest);
    };
    co_return co_await RunBlocking(std::move(accept));
  }

  // Takes bytes the caller already has, without reading the vehicle. They are hashed on the pool
  // and go to the local copy whatever the vehicle's type.
  net::awaitable<Result<Outcome>> sideUpdate(std::string bytes) {
    auto self = shared_from_this();
    auto accept = [self, b = std::move(bytes)]() { return self->loadBuf(b, true, HashOf(b)); };
    co_return co_await RunBlocking(std::move(accept));
  }

  // The first source that yields a non-null value wins; a missing, unreadable, unparsable or empty
  // copy falls through to the next. Refreshing is started before the content is returned, and a
  // failure to start it fails the whole call.
  net::awaitable<Result<Content>> initial() {
    auto self = shared_from_this();
    // 1. The local copy, when there is one (its time becomes the content's).
    struct local {
      bool Exists = false;
      SystemTime ModTime;
      Result<Outcome> Loaded = Fail("not read");
    };
    auto readLocal = [self]() -> Result<local> {
      local out;
      std::string path = self->vehicle_->Path();
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return out;
      out.Exists = true;
      out.ModTime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      auto bytes = ReadFile(path);
      if (!bytes) {
        out.Loaded = Fail(bytes.error());
        return out;
      }
      out.Loaded = self->loadBuf(*bytes, false, HashOf(*bytes));
      // loadBuf has just stamped the content with the current time; the file's own time replaces
      // it so that the first wait counts the age already reached.
      if (out.Loaded) self->setUpdatedAt(out.ModTime);
      return out;
    };
    auto readBack = co_await RunBlocking(std::move(readLocal));
    local fromFile;
    if (readBack) fromFile = std::move(*readBack);
    if (fromFile.Exists && fromFile.Loaded && fromFile.Loaded->Value) {
      // Old content is returned at once and renewed in the background: with an interval of 1h, a
      // copy from 3h ago forces a refresh.
      auto st = startRefresh(stale(fromFile.ModTime));
      if (!st) co_return Fail(st.error());
      co_return fromFile.Loaded->Value;
    }

    // 2. The bundle archive's copy, which becomes the local copy.
    if (bundle_) {
      struct bundled {
        Result<BundleFile> Opened = Fail("not opened");
        Result<Outcome> Loaded = Fail("not read");
      };
      auto readBundle = [self]() -> Result<bundled> {
        bundled out;
        out.Opened = self->bundle_();
        if (out.Opened) {
          out.Loaded = self->loadBuf(out.Opened->Bytes, true, HashOf(out.Opened->Bytes));
          if (out.Loaded) self->setUpdatedAt(out.Opened->ModTime);
        }
        return out;
      };
      auto bundleBack = co_await RunBlocking(std::move(readBundle));
      bundled b;
      if (bundleBack) {
        b = std::move(*bundleBack);
      } else {
        // An exception on the pool is moved into Opened, so the warning below reports it too.
        b.Opened = Fail(bundleBack.error());
      }
      if (!b.Opened) {
        log::Warnln("[Provider] %s read bundle file error: %s", name_, b.Opened.error());
      } else if (b.Loaded && b.Loaded->Value) {
        log::Infoln("[Provider] %s extract successful from bundle file", name_);
        auto st = startRefresh(stale(b.Opened->ModTime));
        if (!st) co_return Fail(st.error());
        co_return b.Loaded->Value;
      } else {
        log::Warnln("[Provider] %s read bundle file error: %s", name_,
                    b.Loaded ? Error("empty content") : b.Loaded.error());
      }
    }

    // 3. The vehicle itself.
    auto updated = co_await update();
    // Started even if the update failed, so the loop goes on retrying after the caller got the
    // error. With an interval of 1h and one failure, the first retry comes after 20s.
    auto st = startRefresh(false);
    if (!st) co_return Fail(st.error());
    if (!updated) co_return Fail(updated.error());
    // Nothing to take (an empty download) is no content at all, not a success.
    if (!updated->Value) co_return Fail(Errorf("%s: no content", RedactedURL(vehicle_->Url())));
    co_return updated->Value;
  }

 private:
  Hash hash() const {
    std::lock_guard l(mu_);
    return hash_;
  }
  void setUpdatedAt(SystemTime t) {
    std::lock_guard l(mu_);
    updatedAt_ = t;
  }
  // Strictly older than the interval; without an interval nothing is stale.
  bool stale(SystemTime t) const { return interval_ > 0ns && clock_->Now() - t > interval_; }
  static void touch(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

  // ---- refreshing ----

  Status startRefresh(bool force) {
    // A file vehicle is watched whatever the interval, and force has no effect on it.
    if (vehicle_->Type() == VehicleType::File) return startWatcher();
    if (interval_ > 0ns) {
      net::co_spawn(strand_, refreshLoop(shared_from_this(), force),
                    log::Detached([name = name_] { return "[Provider] " + name + " refresh"; }));
    }
    return Ok();
  }

  net::awaitable<void> loggedUpdate() {
    auto r = co_await update();
    if (!r) {
      if (!cancel_->Cancelled()) log::Errorln("[Provider] %s pull error: %s", name_, r.error());
    } else if (r->Unchanged) {
      log::Debugln("[Provider] %s's content doesn't change", name_);
    } else {
      log::Infoln("[Provider] %s's content update", name_);
    }
  }

  // The wait before the next refresh: what is left of the interval, cut short by the back-off
  // while refreshes fail. Content already older than the interval waits for the back-off
  // (when the last attempt failed) instead of refreshing at once again.
  std::chrono::nanoseconds nextWait(std::chrono::nanoseconds age) const {
    // The outer min covers a time in the future, such as after the clock was set back: interval
    // 60m and age -10m give 60m, not 70m. Age 45m gives 15m, or 40s after two failures; age 90m
    // without failures gives 0.
    auto wait = std::min(interval_ - age, interval_);
    int failures = failures_.load();
    if (failures > 0) {
      auto b = BackoffDelay(interval_, failures);
      wait = wait <= 0ns ? b : std::min(wait, b);
    }
    return std::max(wait, 0ns);
  }

  static net::awaitable<void> refreshLoop(std::shared_ptr<FetcherCore> self, bool force) {
    if (force) {
      log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
      co_await self->loggedUpdate();
    }
    // The age is taken after a forced refresh, which has just renewed the content.
    auto wait = self->nextWait(self->clock_->Now() - self->UpdatedAt());
    for (;;) {
      bool slept = co_await self->clock_->Sleep(wait, self->cancel_);
      if (!slept || self->cancel_->Cancelled()) co_return;
      co_await self->loggedUpdate();
      // Counted from the attempt just made, successful or not. With an interval of 60s, failures
      // in a row wait 20s, 40s, then 60s each time.
      wait = self->nextWait(0ns);
    }
  }

  // A file vehicle: its directory is watched, so a save by rename (most editors) is seen and
  // the watch outlives the file being replaced.
  Status startWatcher() {
    std::string path = vehicle_->Path();
    auto slash = path.find_last_of('/');
    // "a.yaml" gives "." and "a.yaml"; "/a.yaml" gives "/" and "a.yaml"; "/etc/x/a.yaml" gives
    // "/etc/x" and "a.yaml".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Fail(Errorf("watch %s: %s", path, std::strerror(errno)));
    // These events mark a finished save, by closing a written file or by renaming one into place,
    // so single writes in between do not trigger a read.
    if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("watch %s: %s", path, std::strerror(err)));
    }
    auto desc = std::make_shared<net::posix::stream_descriptor>(strand_, fd);
    // The descriptor is not thread-safe, so it is closed on the strand its reads run on. Closing
    // completes the pending read with an error, which ends watch().
    uint64_t id = cancel_->OnCancel([desc, strand = strand_] {
      net::post(strand, [desc] {
        boost::system::error_code ec;
        desc->close(ec);
      });
    });
    if (id == 0) return Ok();
    net::co_spawn(strand_, watch(shared_from_this(), desc, base),
                  log::Detached([name = name_] { return "[Provider] " + name + " watcher"; }));
    return Ok();
  }

  static net::awaitable<void> watch(std::shared_ptr<FetcherCore> self,
                                    std::shared_ptr<net::posix::stream_descriptor> desc,
                                    std::string base) {
    // A coroutine frame does not keep a local's alignment: events are copied out, not cast.
    std::vector<char> buf(8192);
    for (;;) {
      auto [ec, n] =
          co_await desc->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec || self->cancel_->Cancelled()) co_return;
      bool ours = false;
      // One read may return several events, each a fixed header followed by len bytes of name. A
      // 16-byte header with len 16 puts the next event 32 bytes further on.
      for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
        uint32_t len = 0;
        std::memcpy(&len, buf.data() + off + offsetof(inotify_event, len), sizeof len);
        const char* name = buf.data() + off + sizeof(inotify_event);
        // The name is padded with null bytes up to len, so strnlen trims it before the comparison.
        // Events for other files in the directory are passed over.
        if (len > 0 && off + sizeof(inotify_event) + len <= n &&
            std::string_view(name, strnlen(name, len)) == base) {
          ours = true;
        }
        off += sizeof(inotify_event) + len;
      }
      // One update covers the whole batch. Events that arrive meanwhile stay queued in the kernel
      // for the next read.
      if (ours) co_await self->loggedUpdate();
    }
  }

  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const VehiclePtr vehicle_;
  const BundleOpener bundle_;
  const Hooks hooks_;
  const net::any_io_executor strand_;
  const std::shared_ptr<resource::Clock> clock_;
  const CancellerPtr cancel_;

  mutable std::mutex mu_;  // loadBuf's lock: digest, content, time change together
  Hash hash_{};
  SystemTime updatedAt_{};
  // Atomic because Close sets it without taking mu_.
  std::atomic<bool> closed_{false};
  // Failures since the last accepted or unchanged content; atomic because update() and nextWait
  // use it outside mu_.
  std::atomic<int> failures_{0};
};

std::shared_ptr<FetcherCore> NewCore(std::string name, std::chrono::nanoseconds interval,
                                     VehiclePtr vehicle, BundleOpener bundle, Hooks hooks,
                                     FetcherOptions opts) {
  return std::make_shared<FetcherCore>(std::move(name), interval, std::move(vehicle),
                                       std::move(bundle), std::move(hooks), std::move(opts));
}

// The pointer is taken by value because an awaitable starts only when awaited: the coroutine frame
// keeps the core alive until then and through the load.
net::awaitable<Result<Content>> Initial(std::shared_ptr<FetcherCore> core) {
  co_return co_await core->initial();
}
net::awaitable<Result<Outcome>> Update(std::shared_ptr<FetcherCore> core) {
  co_return co_await core->update();
}
net::awaitable<Result<Outcome>> SideUpdate(std::shared_ptr<FetcherCore> core, std::string bytes) {
  co_return co_await core->sideUpdate(std::move(bytes));
}
void Close(FetcherCore& core) { core.Close(); }
const std::string& Name(const FetcherCore& core) { return core.Name(); }
const VehiclePtr& GetVehicle(const FetcherCore& core) { return core.Vehicle(); }
SystemTime UpdatedAt(const FetcherCore& core) { return core.UpdatedAt(); }
int Failures(const FetcherCore& core) { return core.Failures(); }

}  // namespace detail
}  // namespace korvel::resource
