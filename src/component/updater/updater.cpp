/*
 * Downloads the geo databases, checks each new file before it replaces the old one, and repeats
 * this on a schedule. DownloadVerified is the common path: it fetches on a private network thread,
 * saves through saveChecked and, for a file already in use, refreshes what geodata holds in
 * memory. It takes no lock itself, so update and the downloader set by Install hold the database's
 * mutex around it. UpdateGeoDatabases runs the single updates in parallel behind a busy flag, and
 * autoLoop calls it on one detached thread steered by SetAutoUpdate.
 */
#include "component/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/file.hpp"
#include "common/format.hpp"
#include "component/geodata/files.hpp"
#include "component/geodata/settings.hpp"
#include "component/resource/vehicle.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"

namespace korvel::updater {

namespace {

namespace net = boost::asio;
using geodata::Database;

const Error kErrBusy{"GEO database is updating, skip"};
const Error kErrNoData{"no data"};

// The downloads' own network thread: Init runs inside configuration parsing, on threads that
// may not wait for the engine's shared contexts.
net::io_context& downloadContext() {
  // Made once and never deleted, because the detached thread goes on using the context until the
  // process ends.
  static net::io_context* io = [] {
    auto* c = new net::io_context();
    std::thread([c] {
      // Without the guard the context would run out of work and stop before the first download or
      // between two of them.
      auto guard = net::make_work_guard(*c);
      log::RunContext(*c, "[GEO] download thread");
    }).detach();
    return c;
  }();
  return *io;
}

// A bare name such as "geoip.dat" gives ".", the working directory.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Writes bytes to a new file beside path (flushed to disk), checks it as db and renames it
// over path. The temporary file is gone afterwards whatever happens.
Status saveChecked(Database db, const std::string& path, std::string_view bytes, bool& invalid) {
  // Set to true only when VerifyFile rejects the content, so the caller can tell a bad download
  // from a disk error.
  invalid = false;
  std::string dir = dirOf(path);
  // The temporary file lies beside the target so that both are on one file system, which rename
  // needs to swap them in a single step. mkstemp replaces the six X characters in place, so tmp
  // then holds the real name.
  std::string tmp = path + ".download-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Errorf("create %s: %s", tmp, ErrnoText(errno)));
  struct Cleanup {
    std::string path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{tmp};
  size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
  // done until the buffer is used up.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed write is kept first.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("write %s: %s", tmp, ErrnoText(e)));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  // The data must be on disk before the rename; otherwise a crash could leave the new name with
  // missing content. close is checked as well, since a file system may report a late write error
  // there.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail(Errorf("write %s: %s", tmp, ErrnoText(errno)));
  if (auto st = geodata::VerifyFile(db, tmp); !st) {
    invalid = true;
    return Fail(st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Errorf("rename %s: %s", path, ErrnoText(errno)));
  }
  // The rename has used up the temporary name, so there is nothing left to unlink.
  cleanup.keep = true;
  // Flushing the directory makes the rename itself durable. This is best effort: the new file is
  // already in place, so a failure here is not reported.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return Ok();
}

// One GET of the database through an HTTP vehicle: 90 s, no proxy, a conditional request
// when the cache file knows the server's tag for the content in use.
Result<resource::ReadResult> fetch(const std::string& url, const std::string& path,
                                   resource::Hash prev) {
  resource::HTTPVehicleOptions o;
  o.Url = url;
  o.Path = path;
  o.Timeout = std::chrono::seconds(90);
  o.SizeLimit = static_cast<int64_t>(kMaxDownload);
  auto v = std::make_shared<resource::HTTPVehicle>(std::move(o));
  // The vehicle is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures would live in the lambda object, which can be gone before the coroutine ends.
  auto read = [](std::shared_ptr<resource::HTTPVehicle> v,
                 resource::Hash prev) -> net::awaitable<Result<resource::ReadResult>> {
    co_return co_await v->Read(nullptr, prev);
  };
  try {
    // Blocks the caller until the coroutine has finished. Called on the download thread itself, it
    // would wait forever, since that thread has to run the coroutine. An exception from the
    // coroutine is thrown again by get().
    return net::co_spawn(downloadContext(), read(v, prev), net::use_future).get();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::mutex& lockFor(Database db) {
  // Indexed by the enum value, so the values must stay within 0 to 3; a further database needs a
  // larger array.
  static std::mutex m[4];
  return m[static_cast<int>(db)];
}

std::string pathFor(Database db) {
  switch (db) {
    case Database::kGeoIP:
      return geodata::GeoIPPath();
    case Database::kMMDB:
      return geodata::MMDBPath();
    case Database::kASN:
      return geodata::ASNPath();
    case Database::kGeoSite:
      return geodata::GeoSitePath();
  }
  return {};
}

std::string urlFor(Database db) {
  // Read at each call, so a changed URL setting counts from the next update on.
  auto u = geodata::GetGeoXUrl();
  switch (db) {
    case Database::kGeoIP:
      return u.GeoIp;
    case Database::kMMDB:
      return u.Mmdb;
    case Database::kASN:
      return u.ASN;
    case Database::kGeoSite:
      return u.GeoSite;
  }
  return {};
}

void afterReplace(Database db) {
  switch (db) {
    case Database::kGeoIP:
      geodata::ClearGeoIPCache();
      break;
    case Database::kGeoSite:
      geodata::ClearGeoSiteCache();
      break;
    case Database::kMMDB:
      geodata::ReloadIP();
      break;
    case Database::kASN:
      geodata::ReloadASN();
      break;
  }
}

Status update(Database db) {
  // Held from the path lookup to the refresh, and shared with the downloader in Install, so two
  // threads never replace the same database at once.
  std::lock_guard l(lockFor(db));
  std::string name(geodata::DatabaseName(db));
  std::string path = pathFor(db);
  if (path.empty()) {
    return Fail(Errorf("can't download %s database file: %w", name,
                       Error("the home directory cannot be read")));
  }
  auto r = DownloadVerified(db, urlFor(db), path, true);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

Result<Fetched> DownloadVerified(Database db, const std::string& url, const std::string& path,
                                 bool knownFile) {
  std::string name(geodata::DatabaseName(db));
  if (path.empty()) return Fail("the home directory cannot be read");
  // Stays zero when there is no readable file, which makes the request unconditional and turns off
  // the unchanged test below.
  resource::Hash prev{};
  if (knownFile) {
    if (auto current = ReadFile(path)) prev = resource::HashOf(*current);
  }
  auto got = fetch(url, path, prev);
  if (!got) {
    if (!knownFile) return Fail(got.error());
    return Fail(Errorf("can't download %s database file: %w", name, got.error()));
  }
  // Tested before the empty check, because an answer that says "not modified" carries no body and
  // would otherwise count as missing data.
  if (!resource::IsZero(prev) && got->Digest == prev) return Fetched{false};
  if (got->Bytes.empty()) {
    if (!knownFile) return Fail(kErrNoData);
    return Fail(Errorf("can't download %s database file: %w", name, kErrNoData));
  }
  bool invalid = false;
  auto st = saveChecked(db, path, got->Bytes, invalid);
  if (!st) {
    // Bad content gets the "invalid" text in both modes. Other save errors are passed on bare for
    // a first download and get the database name for an update.
    if (!knownFile && !invalid) return Fail(st.error());
    if (invalid) return Fail(Errorf("invalid %s database file: %s", name, st.error()));
    return Fail(Errorf("can't save %s database file: %w", name, st.error()));
  }
  if (knownFile) afterReplace(db);
  return Fetched{true};
}

void Install() {
  geodata::SetDownloader([](Database db, const std::string& url, const std::string& path) -> Status {
    std::lock_guard l(lockFor(db));
    auto r = DownloadVerified(db, url, path, false);
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Status UpdateGeoIp() { return update(Database::kGeoIP); }
Status UpdateMMDB() { return update(Database::kMMDB); }
Status UpdateASN() { return update(Database::kASN); }
Status UpdateGeoSite() { return update(Database::kGeoSite); }

Status UpdateGeoDatabases() {
  static std::atomic<bool> busy{false};
  log::Infoln("[GEO] Start updating GEO database");
  // exchange sets the flag and returns the old value in one step, so of two callers just one goes
  // on. The refused one leaves before Clear exists and cannot reset the flag of the running
  // update.
  if (busy.exchange(true)) return Fail(kErrBusy);
  struct Clear {
    ~Clear() { busy.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");
  // Declared after clear and so destroyed before it: futures from std::async wait in their
  // destructor, and the flag drops when no job is left running.
  std::vector<std::future<Status>> jobs;
  if (geodata::Initialised(Database::kGeoIP)) {
    jobs.push_back(std::async(std::launch::async,
                              geodata::GeodataMode() ? UpdateGeoIp : UpdateMMDB));
  }
  if (geodata::Initialised(Database::kASN)) jobs.push_back(std::async(std::launch::async, UpdateASN));
  if (geodata::Initialised(Database::kGeoSite)) {
    jobs.push_back(std::async(std::launch::async, UpdateGeoSite));
  }
  std::optional<Error> first;
  // Each job is awaited even after a failure. The error kept is the first in list order, not in
  // time: if GeoIP and ASN both fail, GeoIP's is returned.
  for (auto& j : jobs) {
    Status st = j.get();
    if (!st && !first) first = st.error();
  }
  if (first) {
    log::Errorln("[GEO] update GEO database error: %s", *first);
    return Fail(*first);
  }
  return Ok();
}

namespace {

// State shared by SetAutoUpdate and the loop thread; mu guards each field.
struct AutoUpdate {
  std::mutex mu;
  std::condition_variable cv;
  bool enabled = false;
  int64_t hours = 24;
  std::chrono::milliseconds hour = std::chrono::hours(1);  // shorter in tests
  uint64_t generation = 0;  // a new schedule ends the wait of the old one
  bool running = false;
};

AutoUpdate& autoUpdate() {
  static AutoUpdate* a = new AutoUpdate();  // the loop may outlive static destruction
  return *a;
}

void autoLoop() {
  AutoUpdate& a = autoUpdate();
  std::unique_lock l(a.mu);
  for (;;) {
    if (!a.enabled) {
      // Cleared under the same lock that SetAutoUpdate holds when it tests the flag, so a schedule
      // enabled at this moment either finds the loop alive or starts a new one.
      a.running = false;
      return;
    }
    uint64_t gen = a.generation;
    // A steady clock ignores changes of the wall time. The deadline counts from here, so with 24
    // hours the next update starts 24 hours after the last one ended.
    auto deadline = std::chrono::steady_clock::now() + a.hours * a.hour;
    bool changed = a.cv.wait_until(l, deadline, [&] { return a.generation != gen; });
    if (changed) continue;
    // The lock is given up during the downloads so that SetAutoUpdate does not block for minutes.
    l.unlock();
    (void)UpdateGeoDatabases();  // logs its own failure
    l.lock();
  }
}

}  // namespace

void SetAutoUpdate(bool enabled, int64_t hours) {
  if (enabled && hours < 1) {
    log::Warnln("[GEO] geo-update-interval %d is below one hour, updating every hour", hours);
    hours = 1;
  }
  AutoUpdate& a = autoUpdate();
  std::lock_guard l(a.mu);
  // Setting the same schedule again leaves the generation alone, so the running wait is not
  // restarted. While disabled, other hours count as no change.
  if (a.enabled == enabled && (!enabled || a.hours == hours)) return;
  a.enabled = enabled;
  a.hours = std::max<int64_t>(hours, 1);
  ++a.generation;
  a.cv.notify_all();
  if (enabled && !a.running) {
    a.running = true;
    std::thread(autoLoop).detach();
  }
}

void SetAutoUpdateHourForTests(std::chrono::milliseconds hour) {
  AutoUpdate& a = autoUpdate();
  std::lock_guard l(a.mu);
  // Nothing is notified: a wait in progress keeps its deadline, and the new length enters with the
  // next one computed.
  a.hour = hour;
}

}  // namespace korvel::updater
