#pragma once
// The engine's persistent store: one LMDB file ("cache.db" in the home directory) with a named
// database per bucket, made on first write:
//   "selected"          group name -> selected member (only while store-selected is on)
//   "fakeip", "fakeip6" host -> address (4 or 16 bytes) and address -> host, both directions
//   "etag"              URL -> EtagWithHash (records.hpp)
//   "subscriptioninfo"  provider name -> raw subscription-userinfo header value
//   "storage"           key (at most 64 bytes) -> StorageData, at most 16384 entries and
//                       1 MiB of data in all, oldest evicted first
// Keys longer than LMDB's limit (511 bytes: long URLs) are stored as "sha256:" + hex digest.
//
// Opening never fails: a damaged file (LMDB reports it invalid, of another version, corrupted,
// or it is shorter than its own meta page says) is removed with its lock file and made anew;
// a file that still cannot be opened leaves the cache without a database, and then every
// operation does nothing and every read finds nothing.
//
// Threads. Reads run in a short read transaction of their own on the calling thread (fast,
// never across a suspension) and may be called from any thread, I/O threads included. Writes
// go to one writer thread that commits everything queued in one transaction (a batch that
// fails is retried write by write; a full map grows it) and hand back a Commit: Wait() blocks
// until the write is durable (control threads only), co_await Async() suspends a coroutine
// instead. A Commit that is dropped still commits. A failed write is logged; its Status
// tells the caller as well.
//
// Lifetime: the process-wide instance (Cache()) is opened at first use and stays open; other
// instances (tests, tools) end with Close() or their destructor, which first commits what is
// queued.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "component/cachefile/records.hpp"

namespace korvel::cachefile {

inline constexpr size_t kStorageMaxKey = 64;
inline constexpr size_t kStorageMaxBytes = 1048576;
inline constexpr size_t kStorageMaxEntries = 16384;

enum class Bucket : uint8_t { kSelected, kFakeIP, kFakeIP6, kETag, kSubscriptionInfo, kStorage };
inline constexpr size_t kBuckets = 6;
std::string_view BucketName(Bucket b);

namespace detail {
struct Pending;
}

// The outcome of one queued write.
class Commit {
 public:
  // A write that had nothing to do (no database): already done, successfully.
  Commit() = default;
  explicit Commit(std::shared_ptr<detail::Pending> p) : p_(std::move(p)) {}
  // Blocks the calling thread until the write is committed (or failed).
  Status Wait() const;
  // Suspends the calling coroutine instead; it resumes on its own executor.
  boost::asio::awaitable<Status> Async() const;
  bool Done() const;

 private:
  std::shared_ptr<detail::Pending> p_;
};

class CacheFile;

// One family's fake-IP mappings ("fakeip" for IPv4 pools, "fakeip6" for IPv6 pools). A small
// handle; the CacheFile must outlive it. Host names are stored as given (pools lower-case).
class FakeIpStore {
 public:
  FakeIpStore(CacheFile* cache, Bucket bucket) : cache_(cache), bucket_(bucket) {}
  std::optional<IpAddr> GetByHost(std::string_view host) const;
  Commit PutByHost(std::string_view host, const IpAddr& ip);
  std::optional<std::string> GetByIP(const IpAddr& ip) const;
  Commit PutByIP(const IpAddr& ip, std::string_view host);
  // In one transaction: the address's host is looked up, then both directions deleted.
  Commit DelByIP(const IpAddr& ip);
  // Empties the bucket (both directions and the pool's saved state).
  Commit FlushFakeIP();

 private:
  CacheFile* cache_;
  Bucket bucket_;
};

struct Options {
  // The first size of LMDB's map; it doubles whenever a write finds it full.
  size_t MapSize = size_t{64} << 20;
};

class CacheFile {
 public:
  // Opens or creates the file (created 0600: it holds subscription URLs with their tokens).
  explicit CacheFile(std::string path, Options opts = {});
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // False when the file could not be opened (or after Close).
  bool Available() const;
  const std::string& Path() const;

  // Both do nothing (SelectedMap: empty) while store-selected is off.
  Commit SetSelected(std::string_view group, std::string_view selected);
  std::map<std::string, std::string> SelectedMap() const;

  FakeIpStore FakeIp() { return FakeIpStore(this, Bucket::kFakeIP); }
  FakeIpStore FakeIp6() { return FakeIpStore(this, Bucket::kFakeIP6); }

  Commit SetETagWithHash(std::string_view url, const EtagWithHash& rec);
  // The zero record when absent or undecodable.
  EtagWithHash GetETagWithHash(std::string_view url) const;

  Commit SetSubscriptionInfo(std::string_view provider, std::string_view info);
  // Empty when absent.
  std::string GetSubscriptionInfo(std::string_view provider) const;

  // Refused (logged, nothing written, the Commit fails) for a key over 64 bytes or data over
  // 1 MiB; otherwise older entries are evicted until the new one fits the bucket's limits.
  Commit SetStorage(std::string_view key, std::string_view data);
  // An entry that does not decode is logged, deleted and reported absent.
  std::optional<std::string> GetStorage(std::string_view key);
  Commit DeleteStorage(std::string_view key);

  // Commits what is queued, stops the writer and closes the database. Idempotent.
  void Close();

  // Raw access for the fake-IP store and tests: the value under key, if any.
  std::optional<std::string> Get(Bucket b, std::string_view key) const;
  Commit Put(Bucket b, std::string_view key, std::string_view value);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class FakeIpStore;
};

// The process-wide cache: "cache.db" in the home directory, opened at the first call.
CacheFile& Cache();
// Commits what is still queued and closes the process-wide cache, if it was ever opened. The
// process ends without running destructors, so this is how the last writes reach the file.
void CloseCache();

// The store-selected setting of the profile; starts on, replaced by every configuration apply.
void SetStoreSelected(bool on);
bool StoreSelected();

}  // namespace korvel::cachefile
