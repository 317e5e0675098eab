#include "component/cachefile/cachefile.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "constant/path.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"

namespace korvel::cachefile {

namespace net = boost::asio;

std::string_view BucketName(Bucket b) {
  static constexpr std::string_view kNames[kBuckets] = {"selected", "fakeip",           "fakeip6",
                                                        "etag",     "subscriptioninfo", "storage"};
  return kNames[static_cast<size_t>(b)];
}

namespace {

std::atomic<bool> gStoreSelected{true};

// The files this process has open. LMDB must not open one file twice in a process: the second
// open's locks and its close would break the first one's (and its writes the file).
std::mutex gOpenMu;
std::set<std::pair<dev_t, ino_t>> gOpenFiles;

std::optional<std::pair<dev_t, ino_t>> fileId(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// LMDB's return codes as error codes, so a write can tell a full map from other failures.
const std::error_category& lmdbCategory() {
  struct category final : std::error_category {
    const char* name() const noexcept override { return "lmdb"; }
    std::string message(int rc) const override { return mdb_strerror(rc); }
  };
  static const category c;
  return c;
}
Error mdbError(int rc) { return Error(mdb_strerror(rc), std::error_code(rc, lmdbCategory())); }
int mdbCode(const Error& e) {
  auto code = FindCode(e);
  return code && code->category() == lmdbCategory() ? code->value() : 0;
}

bool damaged(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED ||
         rc == MDB_PAGE_NOTFOUND;
}

// LMDB's own limit on key length (mdb_env_get_maxkeysize with the default build).
constexpr size_t kMaxKey = 511;

std::string dbKey(std::string_view key) {
  if (key.size() <= kMaxKey) return std::string(key);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Reads every page of the file at path through a fresh environment of its own: the free
// list, the main tree and every named tree, each key and value byte. Returns the first
// damage code met, else 0 (other failures are no judgement on the pages).
int walkEveryPage(const std::string& path) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return 0;
  mdb_env_set_maxdbs(env, 8);
  int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS, 0600);
  MDB_txn* txn = nullptr;
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  auto walk = [&](MDB_dbi dbi, std::vector<std::string>* names) {
    MDB_cursor* cur = nullptr;
    int r = mdb_cursor_open(txn, dbi, &cur);
    if (r != 0) return r;
    MDB_val k, v;
    unsigned sum = 0;  // every byte is read, so a value reaching past the map is met here
    while ((r = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) == 0) {
      for (size_t i = 0; i < k.mv_size; ++i) sum += static_cast<const unsigned char*>(k.mv_data)[i];
      for (size_t i = 0; i < v.mv_size; ++i) sum += static_cast<const unsigned char*>(v.mv_data)[i];
      if (names) names->emplace_back(view(k));
    }
    mdb_cursor_close(cur);
    volatile unsigned kept = sum;
    (void)kept;
    return r == MDB_NOTFOUND ? 0 : r;
  };
  // Any failure that is no damage (a handle that will not open) just skips that tree.
  int found = damaged(rc) ? rc : 0;
  auto note = [&](int r) {
    if (!found && damaged(r)) found = r;
  };
  std::vector<std::string> names;
  MDB_dbi main = 0;
  if (txn) {
    note(walk(0, nullptr));  // the free list
    if (int r = mdb_dbi_open(txn, nullptr, 0, &main); r == 0) {
      note(walk(main, &names));
    } else {
      note(r);
    }
  }
  for (size_t i = 0; !found && i < names.size(); ++i) {
    MDB_dbi d = 0;
    int r = mdb_dbi_open(txn, names[i].c_str(), 0, &d);
    note(r == 0 ? walk(d, nullptr) : r);  // a plain key of the main tree opens no tree
  }
  if (txn) mdb_txn_abort(txn);
  mdb_env_close(env);
  return found;
}

// LMDB trusts its pages: a damaged one (a bad sector, a stray write) makes it read outside
// the map or fail an assertion, which kills the process at every start. So the pages are
// walked once at open, in a child process: a child that does not come back clean means the
// file is damaged. A file that cannot be checked (no fork) is trusted as before.
int checkPages(const std::string& path) {
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    // Only this thread exists here: no log, no exit handlers, straight out; a crash leaves
    // no dump of the engine's memory behind.
    ::prctl(PR_SET_DUMPABLE, 0);
    const struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, SIG_DFL);
    int rc = walkEveryPage(path);
    ::_exit(rc == 0 ? 0 : 3);
  }
  // A walk that does not end (pages that point at each other in a ring, or a lock the fork
  // copied held) must not hold the start up: past the deadline the file counts as damaged.
  // A sound file of any size this engine writes is walked in well under a second.
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto pause = std::chrono::microseconds(200);;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return MDB_CORRUPTED;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : MDB_CORRUPTED;
}

// The state a write leaves for its waiters.
struct WaiterBase {
  virtual ~WaiterBase() = default;
  virtual void Fire(Status st) = 0;
};

// An awaiting coroutine's completion handler, resumed on its own executor. It keeps the
// executor's context counted as busy while the write is outstanding.
template <typename Handler>
struct Waiter final : WaiterBase {
  explicit Waiter(Handler h)
      : handler(std::move(h)),
        work(net::prefer(net::get_associated_executor(handler),
                         net::execution::outstanding_work.tracked)) {}
  void Fire(Status st) override {
    auto ex = net::get_associated_executor(handler);
    net::post(ex, [h = std::move(handler), st = std::move(st)]() mutable { std::move(h)(st); });
  }
  Handler handler;
  decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                       net::execution::outstanding_work.tracked)) work;
};

}  // namespace

namespace detail {

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status st;
  std::unique_ptr<WaiterBase> waiter;

  void Complete(Status s) {
    std::unique_ptr<WaiterBase> w;
    {
      std::lock_guard l(mu);
      done = true;
      st = s;
      w = std::move(waiter);
    }
    cv.notify_all();
    if (w) w->Fire(std::move(s));
  }
};

}  // namespace detail

Status Commit::Wait() const {
  if (!p_) return Ok();
  std::unique_lock l(p_->mu);
  p_->cv.wait(l, [&] { return p_->done; });
  return p_->st;
}

bool Commit::Done() const {
  if (!p_) return true;
  std::lock_guard l(p_->mu);
  return p_->done;
}

// Not a coroutine itself: the awaitable owns the pending write, so nothing refers to the
// Commit (often a temporary) once it has been made.
net::awaitable<Status> Commit::Async() const {
  return net::async_initiate<decltype(net::use_awaitable), void(Status)>(
      [p = p_](auto handler) {
        if (!p) {
          Waiter<decltype(handler)>(std::move(handler)).Fire(Ok());
          return;
        }
        std::unique_lock l(p->mu);
        if (p->done) {
          Status s = p->st;
          l.unlock();
          Waiter<decltype(handler)>(std::move(handler)).Fire(std::move(s));
          return;
        }
        p->waiter = std::make_unique<Waiter<decltype(handler)>>(std::move(handler));
      },
      net::use_awaitable);
}

// ---------------------------------------------------------------------------------------------

struct CacheFile::Impl {
  class Txn;
  using Apply = std::function<Status(Txn&)>;
  struct Op {
    Apply apply;
    bool isDelete = false;  // which text a failure logs
    std::shared_ptr<detail::Pending> pending;
  };

  std::string path;
  Options opts;
  std::optional<std::pair<dev_t, ino_t>> id;  // in gOpenFiles while open

  // envMu: shared by every transaction, exclusive to grow the map or close the environment
  // (LMDB wants no transaction of this process open then).
  mutable std::shared_mutex envMu;
  MDB_env* env = nullptr;
  size_t mapSize = 0;
  // Named database handles; 0 until known. LMDB allows one transaction at a time in the
  // process to open handles, and that transaction must end before another opens one: dbiMu.
  mutable std::array<std::atomic<MDB_dbi>, kBuckets> dbis{};
  mutable std::mutex dbiMu;

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Op> queue;
  bool stopping = false;
  std::thread writer;

  // One write transaction of the writer thread, with the log lines its writes produce
  // (emitted only once it commits, so a batch retried write by write logs each line once).
  class Txn {
   public:
    Txn(Impl* impl, MDB_txn* t) : impl_(impl), t_(t) {}
    MDB_txn* Raw() { return t_; }
    Result<MDB_dbi> Dbi(Bucket b, bool create) {
      auto i = static_cast<size_t>(b);
      if (MDB_dbi d = impl_->dbis[i].load()) return d;
      if (opened_[i]) return opened_[i];
      if (!dbiLock_.owns_lock()) dbiLock_ = std::unique_lock(impl_->dbiMu);
      MDB_dbi d = 0;
      int rc = mdb_dbi_open(t_, std::string(BucketName(b)).c_str(), create ? MDB_CREATE : 0, &d);
      if (rc != 0) return Fail(mdbError(rc));
      opened_[i] = d;
      return d;
    }
    Status Put(Bucket b, std::string_view key, std::string_view value) {
      auto d = Dbi(b, true);
      if (!d) return Fail(d.error());
      std::string k = dbKey(key);
      MDB_val kv = val(k), vv = val(value);
      int rc = mdb_put(t_, *d, &kv, &vv, 0);
      return rc == 0 ? Ok() : Fail(mdbError(rc));
    }
    Status Del(Bucket b, std::string_view key) {
      auto d = Dbi(b, false);
      if (!d) return mdbCode(d.error()) == MDB_NOTFOUND ? Ok() : Fail(d.error());
      std::string k = dbKey(key);
      MDB_val kv = val(k);
      int rc = mdb_del(t_, *d, &kv, nullptr);
      return rc == 0 || rc == MDB_NOTFOUND ? Ok() : Fail(mdbError(rc));
    }
    std::optional<std::string> Get(Bucket b, std::string_view key) {
      auto d = Dbi(b, false);
      if (!d) return std::nullopt;
      std::string k = dbKey(key);
      MDB_val kv = val(k), vv{};
      if (mdb_get(t_, *d, &kv, &vv) != 0) return std::nullopt;
      return std::string(view(vv));
    }
    void Log(log::Level level, std::string text) { logs_.emplace_back(level, std::move(text)); }

    // After a successful commit: the new handles are shared, the lines logged.
    void Committed() {
      for (size_t i = 0; i < kBuckets; ++i) {
        if (opened_[i]) impl_->dbis[i].store(opened_[i]);
      }
      for (auto& [level, text] : logs_) log::Emit(level, std::move(text));
    }

   private:
    Impl* impl_;
    MDB_txn* t_;
    std::array<MDB_dbi, kBuckets> opened_{};
    std::unique_lock<std::mutex> dbiLock_;
    std::vector<std::pair<log::Level, std::string>> logs_;
  };

  // ---- opening ----

  int openEnv() {
    int rc = mdb_env_create(&env);
    if (rc != 0) {
      env = nullptr;
      return rc;
    }
    mdb_env_set_maxdbs(env, 8);
    mdb_env_set_maxreaders(env, 510);
    mdb_env_set_mapsize(env, mapSize);
    rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc == 0 && truncated()) rc = MDB_CORRUPTED;
    if (rc == 0) rc = checkPages(path);
    if (rc == 0) rc = loadDbis();
    if (rc != 0) {
      mdb_env_close(env);
      env = nullptr;
      return rc;
    }
    MDB_envinfo info{};
    if (mdb_env_info(env, &info) == 0) mapSize = std::max(mapSize, info.me_mapsize);
    return 0;
  }

  // A file shorter than its newest meta page says (cut after a copy, a full disk): reading a
  // page past its end through the map would kill the process with SIGBUS, so it counts as
  // damaged. Asked once LMDB has opened it, under LMDB's own lock: a file another process is
  // just creating is never judged half-written.
  bool truncated() const {
    MDB_envinfo info{};
    MDB_stat st{};
    int fd = -1;
    struct stat fst {};
    if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &st) != 0 ||
        mdb_env_get_fd(env, &fd) != 0 || ::fstat(fd, &fst) != 0) {
      return false;
    }
    uint64_t need = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
    return static_cast<uint64_t>(fst.st_size) < need;
  }

  // Handles of the buckets the file already has; also reads the main database, so a file
  // whose tree is damaged is met here rather than at the first lookup.
  int loadDbis() {
    MDB_txn* t = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &t);
    if (rc != 0) return rc;
    for (size_t i = 0; i < kBuckets; ++i) {
      MDB_dbi d = 0;
      rc = mdb_dbi_open(t, std::string(BucketName(static_cast<Bucket>(i))).c_str(), 0, &d);
      if (rc == MDB_NOTFOUND) continue;
      if (rc != 0) {
        mdb_txn_abort(t);
        return rc;
      }
      MDB_stat st{};
      if (int src = mdb_stat(t, d, &st); src != 0) {
        mdb_txn_abort(t);
        return src;
      }
      dbis[i].store(d);
    }
    rc = mdb_txn_commit(t);
    if (rc != 0) {
      for (auto& d : dbis) d.store(0);
    }
    return rc;
  }

  void open() {
    std::lock_guard registry(gOpenMu);
    if (auto known = fileId(path); known && gOpenFiles.count(*known)) {
      log::Warnln("[CacheFile] can't open cache file: %s", "already open in this process");
      return;
    }
    mapSize = std::max<size_t>(opts.MapSize, 1 << 16);
    int rc = openEnv();
    if (damaged(rc)) {
      std::error_code ec;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ec = std::error_code(errno, std::generic_category());
      }
      ::unlink((path + "-lock").c_str());
      if (ec) {
        log::Warnln("[CacheFile] remove invalid cache file error: %s", Error(ec));
      } else {
        log::Infoln("[CacheFile] remove invalid cache file and create new one");
      }
      for (auto& d : dbis) d.store(0);
      rc = openEnv();
    }
    if (rc != 0) {
      log::Warnln("[CacheFile] can't open cache file: %s", mdbError(rc));
      return;
    }
    id = fileId(path);
    if (id) gOpenFiles.insert(*id);
    writer = std::thread([this] {
      // A batch that throws is logged and lost; the writer goes on with the next.
      while (!log::RunGuarded("[CacheFile] writer", [this] { writerLoop(); })) {
      }
    });
  }

  // ---- reads ----

  // Begins a read transaction; the caller holds envMu shared. Another process may have grown
  // the map: then this one adopts the new size first.
  int beginRead(std::shared_lock<std::shared_mutex>& l, MDB_txn** t) const {
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, t);
    if (rc != MDB_MAP_RESIZED) return rc;
    l.unlock();
    {
      std::unique_lock x(envMu);
      if (env) mdb_env_set_mapsize(env, 0);
    }
    l.lock();
    if (!env) return EINVAL;
    return mdb_txn_begin(env, nullptr, MDB_RDONLY, t);
  }

  // Runs f(txn, dbi) in a read transaction of its own; false when there is no database or no
  // such bucket.
  // Read transactions kept reset for reuse: renewing one takes no lock, beginning one takes
  // LMDB's reader-table lock, which readers on several threads would queue on. A reader takes
  // a free slot near its thread's hash, else begins a transaction of its own.
  struct readSlot {
    std::atomic<bool> busy{false};
    MDB_txn* txn = nullptr;
  };
  static constexpr size_t kSlots = 64;
  mutable std::array<readSlot, kSlots> slots;

  readSlot* takeSlot() const {
    size_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
    for (size_t k = 0; k < 4; ++k) {
      readSlot& s = slots[(h + k) % kSlots];
      if (s.busy.exchange(true, std::memory_order_acquire)) continue;
      int rc = s.txn ? mdb_txn_renew(s.txn) : mdb_txn_begin(env, nullptr, MDB_RDONLY, &s.txn);
      if (rc == 0) return &s;
      if (s.txn) mdb_txn_abort(s.txn);
      s.txn = nullptr;
      s.busy.store(false, std::memory_order_release);
      return nullptr;  // the map may have grown: the slow path adopts the new size
    }
    return nullptr;
  }
  static void giveBack(readSlot* s) {
    mdb_txn_reset(s->txn);
    s->busy.store(false, std::memory_order_release);
  }
  // With envMu held exclusively: no slot is in use.
  void dropSlots() {
    for (auto& s : slots) {
      if (s.txn) mdb_txn_abort(s.txn);
      s.txn = nullptr;
    }
  }

  // Runs f(txn, dbi) in a read transaction of its own; false when there is no database or no
  // such bucket.
  template <typename F>
  bool read(Bucket b, F&& f) const {
    std::shared_lock l(envMu);
    if (!env) return false;
    auto i = static_cast<size_t>(b);
    if (MDB_dbi d = dbis[i].load()) {
      if (readSlot* s = takeSlot()) {
        f(s->txn, d);
        giveBack(s);
        return true;
      }
    }
    MDB_txn* t = nullptr;
    if (beginRead(l, &t) != 0) return false;
    MDB_dbi d = dbis[i].load();
    std::unique_lock<std::mutex> dl;
    if (d == 0) {
      dl = std::unique_lock(dbiMu);  // this transaction may open the handle
      d = dbis[i].load();
    }
    bool fresh = false;
    if (d == 0) {
      if (mdb_dbi_open(t, std::string(BucketName(b)).c_str(), 0, &d) != 0) {
        mdb_txn_abort(t);
        return false;
      }
      fresh = true;
    }
    f(t, d);
    // Committing a read transaction keeps a handle it opened for everyone.
    if (fresh) {
      if (mdb_txn_commit(t) == 0) dbis[i].store(d);
    } else {
      mdb_txn_abort(t);
    }
    return true;
  }

  std::optional<std::string> get(Bucket b, std::string_view key) const {
    std::optional<std::string> out;
    std::string k = dbKey(key);
    read(b, [&](MDB_txn* t, MDB_dbi d) {
      MDB_val kv = val(k), vv{};
      if (mdb_get(t, d, &kv, &vv) == 0) out.emplace(view(vv));
    });
    return out;
  }

  // ---- writes ----

  Commit submit(Apply apply, bool isDelete = false) {
    auto p = std::make_shared<detail::Pending>();
    {
      std::lock_guard l(qmu);
      if (stopping || !writer.joinable()) return Commit();
      queue.push_back(Op{std::move(apply), isDelete, p});
    }
    qcv.notify_one();
    return Commit(p);
  }

  void writerLoop() {
    std::unique_lock l(qmu);
    for (;;) {
      qcv.wait(l, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything queued is done
      std::deque<Op> batch;
      batch.swap(queue);
      l.unlock();
      runBatch(batch);
      l.lock();
    }
  }

  void runBatch(std::deque<Op>& batch) {
    if (batch.size() > 1) {
      if (attempt(batch.begin(), batch.end())) {
        for (auto& op : batch) op.pending->Complete(Ok());
        return;
      }
    }
    // One failure spoils the whole transaction: retry the writes one by one, so only the
    // failing one is lost.
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      Status st = attempt(it, it + 1);
      if (!st) {
        if (it->isDelete) {
          log::Warnln("[CacheFile] delete cache from %s failed: %s", path, st.error());
        } else {
          log::Warnln("[CacheFile] write cache to %s failed: %s", path, st.error());
        }
      }
      it->pending->Complete(std::move(st));
    }
  }

  // A write that throws (an allocation) fails like any other, so its waiter is answered.
  static Status applyGuarded(Op& op, Txn& t) {
    try {
      return op.apply(t);
    } catch (...) {
      return Fail(Error(log::ExceptionText(std::current_exception())));
    }
  }

  // One transaction over [first, last); a full map is grown and the transaction run again.
  Status attempt(std::deque<Op>::iterator first, std::deque<Op>::iterator last) {
    for (int tries = 0;; ++tries) {
      int rc = 0;
      Status st;
      {
        std::shared_lock l(envMu);
        if (!env) return Fail("cache file closed");
        MDB_txn* raw = nullptr;
        rc = mdb_txn_begin(env, nullptr, 0, &raw);
        if (rc == 0) {
          Txn t(this, raw);
          for (auto it = first; it != last && st; ++it) st = applyGuarded(*it, t);
          if (st) {
            rc = mdb_txn_commit(raw);
            if (rc == 0) t.Committed();
          } else {
            mdb_txn_abort(raw);
            rc = mdbCode(st.error());
          }
        }
      }
      if (rc == 0 && st) return Ok();
      if ((rc == MDB_MAP_FULL || rc == MDB_MAP_RESIZED) && tries < 16) {
        std::unique_lock x(envMu);
        if (!env) return Fail("cache file closed");
        if (rc == MDB_MAP_FULL) mapSize *= 2;
        int grc = mdb_env_set_mapsize(env, rc == MDB_MAP_FULL ? mapSize : 0);
        MDB_envinfo info{};
        if (grc == 0 && mdb_env_info(env, &info) == 0) mapSize = std::max(mapSize, info.me_mapsize);
        if (grc != 0) return Fail(mdbError(grc));
        continue;
      }
      if (!st) return st;
      return Fail(mdbError(rc));
    }
  }

  void close() {
    {
      std::lock_guard l(qmu);
      if (stopping) return;
      stopping = true;
    }
    qcv.notify_all();
    if (writer.joinable()) writer.join();
    std::unique_lock x(envMu);
    if (env) {
      dropSlots();
      mdb_env_close(env);
      env = nullptr;
    }
    std::lock_guard registry(gOpenMu);
    if (id) gOpenFiles.erase(*id);
    id.reset();
  }
};

// ---------------------------------------------------------------------------------------------

CacheFile::CacheFile(std::string path, Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->opts = opts;
  impl_->open();
}

CacheFile::~CacheFile() { Close(); }

void CacheFile::Close() { impl_->close(); }

bool CacheFile::Available() const {
  std::shared_lock l(impl_->envMu);
  return impl_->env != nullptr;
}

const std::string& CacheFile::Path() const { return impl_->path; }

std::optional<std::string> CacheFile::Get(Bucket b, std::string_view key) const {
  return impl_->get(b, key);
}

Commit CacheFile::Put(Bucket b, std::string_view key, std::string_view value) {
  return impl_->submit(
      [b, k = std::string(key), v = std::string(value)](Impl::Txn& t) { return t.Put(b, k, v); });
}

Commit CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!StoreSelected()) return Commit();
  return Put(Bucket::kSelected, group, selected);
}

std::map<std::string, std::string> CacheFile::SelectedMap() const {
  std::map<std::string, std::string> out;
  if (!StoreSelected()) return out;
  impl_->read(Bucket::kSelected, [&](MDB_txn* t, MDB_dbi d) {
    MDB_cursor* c = nullptr;
    if (mdb_cursor_open(t, d, &c) != 0) return;
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      out.emplace(view(k), view(v));
    }
    mdb_cursor_close(c);
  });
  return out;
}

Commit CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& rec) {
  return Put(Bucket::kETag, url, EncodeEtagWithHash(rec));
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) const {
  auto v = Get(Bucket::kETag, url);
  if (!v) return {};
  auto rec = DecodeEtagWithHash(AsBytes(*v));
  return rec ? *rec : EtagWithHash{};
}

Commit CacheFile::SetSubscriptionInfo(std::string_view provider, std::string_view info) {
  return Put(Bucket::kSubscriptionInfo, provider, info);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view provider) const {
  return Get(Bucket::kSubscriptionInfo, provider).value_or(std::string());
}

Commit CacheFile::SetStorage(std::string_view key, std::string_view data) {
  if (!Available()) return Commit();
  if (key.size() > kStorageMaxKey) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, kStorageMaxKey);
    auto p = std::make_shared<detail::Pending>();
    p->Complete(Fail(Sprintf("key exceeds %d bytes", kStorageMaxKey)));
    return Commit(p);
  }
  if (data.size() > kStorageMaxBytes) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key,
                kStorageMaxBytes);
    auto p = std::make_shared<detail::Pending>();
    p->Complete(Fail(Sprintf("payload exceeds %d bytes", kStorageMaxBytes)));
    return Commit(p);
  }
  std::string encoded = EncodeStorageData({std::string(data), std::chrono::system_clock::now()});
  return impl_->submit([k = std::string(key), encoded = std::move(encoded),
                        size = data.size()](Impl::Txn& t) -> Status {
    auto d = t.Dbi(Bucket::kStorage, true);
    if (!d) return Fail(d.error());
    struct entry {
      std::string key;
      size_t len;
      TimePoint time;
    };
    std::vector<entry> others;
    std::vector<std::string> corrupted;
    size_t total = 0;
    MDB_cursor* c = nullptr;
    if (int rc = mdb_cursor_open(t.Raw(), *d, &c); rc != 0) return Fail(mdbError(rc));
    MDB_val kv{}, vv{};
    for (int rc = mdb_cursor_get(c, &kv, &vv, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &kv, &vv, MDB_NEXT)) {
      std::string ek(view(kv));
      auto rec = DecodeStorageData(AsBytes(view(vv)));
      if (!rec) {
        t.Log(log::Level::kWarning,
              Sprintf("[CacheFile] drop corrupted storage entry %s: %s", ek, rec.error()));
        corrupted.push_back(std::move(ek));
        continue;
      }
      if (ek == k) continue;
      total += rec->Data.size();
      others.push_back({std::move(ek), rec->Data.size(), rec->Time});
    }
    mdb_cursor_close(c);
    for (const auto& ek : corrupted) {
      if (auto st = t.Del(Bucket::kStorage, ek); !st) return st;
    }
    std::sort(others.begin(), others.end(), [](const entry& a, const entry& b) {
      return a.time != b.time ? a.time < b.time : a.key < b.key;
    });
    size_t count = others.size();
    for (size_t i = 0;
         i < others.size() && (size + total > kStorageMaxBytes || count >= kStorageMaxEntries);
         ++i) {
      if (auto st = t.Del(Bucket::kStorage, others[i].key); !st) return st;
      total -= others[i].len;
      --count;
      t.Log(log::Level::kInfo,
            Sprintf("[CacheFile] evict storage entry %s to make room for %s", others[i].key, k));
    }
    return t.Put(Bucket::kStorage, k, encoded);
  });
}

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  auto v = Get(Bucket::kStorage, key);
  if (!v) return std::nullopt;
  auto rec = DecodeStorageData(AsBytes(*v));
  if (!rec) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, rec.error());
    // Only if it is still the entry that failed: a write may have replaced it meanwhile.
    impl_->submit(
        [k = std::string(key), bad = std::move(*v)](Impl::Txn& t) -> Status {
          auto now = t.Get(Bucket::kStorage, k);
          if (now && *now == bad) return t.Del(Bucket::kStorage, k);
          return Ok();
        },
        true);
    return std::nullopt;
  }
  return std::move(rec->Data);
}

Commit CacheFile::DeleteStorage(std::string_view key) {
  return impl_->submit([k = std::string(key)](Impl::Txn& t) { return t.Del(Bucket::kStorage, k); },
                       true);
}

// ---------------------------------------------------------------------------------------------

namespace {
std::string ipKey(const IpAddr& ip) {
  auto b = ip.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
}  // namespace

std::optional<IpAddr> FakeIpStore::GetByHost(std::string_view host) const {
  auto v = cache_->Get(bucket_, host);
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return IpAddr::FromBytes(AsBytes(*v));
}

Commit FakeIpStore::PutByHost(std::string_view host, const IpAddr& ip) {
  return cache_->Put(bucket_, host, ipKey(ip));
}

std::optional<std::string> FakeIpStore::GetByIP(const IpAddr& ip) const {
  return cache_->Get(bucket_, ipKey(ip));
}

Commit FakeIpStore::PutByIP(const IpAddr& ip, std::string_view host) {
  return cache_->Put(bucket_, ipKey(ip), host);
}

Commit FakeIpStore::DelByIP(const IpAddr& ip) {
  return cache_->impl_->submit([b = bucket_, k = ipKey(ip)](CacheFile::Impl::Txn& t) -> Status {
    auto host = t.Get(b, k);
    if (auto st = t.Del(b, k); !st) return st;
    if (host) return t.Del(b, *host);
    return Ok();
  });
}

Commit FakeIpStore::FlushFakeIP() {
  // Emptied rather than dropped: a dropped database's handle is closed at once, even when
  // the transaction that dropped it is later aborted.
  return cache_->impl_->submit([b = bucket_](CacheFile::Impl::Txn& t) -> Status {
    auto d = t.Dbi(b, false);
    if (!d) return mdbCode(d.error()) == MDB_NOTFOUND ? Ok() : Fail(d.error());
    int rc = mdb_drop(t.Raw(), *d, 0);
    return rc == 0 ? Ok() : Fail(mdbError(rc));
  });
}

// ---------------------------------------------------------------------------------------------

namespace {
std::atomic<CacheFile*> gShared{nullptr};
}

CacheFile& Cache() {
  static CacheFile* cache = [] {
    auto* c = new CacheFile(constant::JoinPath(constant::HomeDir(), "cache.db"));
    gShared.store(c);
    return c;
  }();
  return *cache;
}

void CloseCache() {
  if (auto* c = gShared.load()) c->Close();
}

void SetStoreSelected(bool on) { gStoreSelected.store(on); }
bool StoreSelected() { return gStoreSelected.load(); }

}  // namespace korvel::cachefile
