#pragma once
// Fake-IP pools: in fake-ip mode every host name asked for gets an address of a private
// range, handed out in order and reused in the same order after the range wraps, and the
// host is found again from the address when a connection to it arrives.
//
// A Store keeps both directions of the mapping: the memory store (two LRU caches), or the
// cache file (mappings and the allocation state survive restarts). The allocation state is
// kept under two reserved host keys, which the pool never hands out or returns.
//
// Thread-safe: every pool operation holds the pool's mutex; stores are locked inside.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/lru_cache.hpp"

namespace korvel::fakeip {

// The host keys under which a persistent store keeps the pool's state.
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";
// True for the two reserved keys, in any letter case.
bool IsReservedHost(std::string_view host);

inline const Error kErrInvalidRange{"ipnet don't have valid ip"};

class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<IpAddr> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const IpAddr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const IpAddr& ip) = 0;
  virtual void PutByIP(const IpAddr& ip, const std::string& host) = 0;
  // Forgets the address and the host it was given to.
  virtual void DelByIP(const IpAddr& ip) = 0;
  virtual bool Exist(const IpAddr& ip) = 0;
  // Copies the mappings into another store of the same kind (nothing for persistent ones).
  virtual void CloneTo(Store& other) = 0;
  virtual Status FlushFakeIP() = 0;
  // Makes what was written durable (persistent stores).
  virtual void Sync() {}
};
using StorePtr = std::shared_ptr<Store>;

// Two LRU caches of `size` entries each (host to address, address to host).
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(size_t size);
  std::optional<IpAddr> GetByHost(const std::string& host) override;
  void PutByHost(const std::string& host, const IpAddr& ip) override;
  std::optional<std::string> GetByIP(const IpAddr& ip) override;
  void PutByIP(const IpAddr& ip, const std::string& host) override;
  void DelByIP(const IpAddr& ip) override;
  bool Exist(const IpAddr& ip) override;
  void CloneTo(Store& other) override;
  Status FlushFakeIP() override;

 private:
  LruCache<std::string, IpAddr> host_;
  LruCache<IpAddr, std::string> ip_;
};

class Pool {
 public:
  // network + 1 is the gateway, network + 4 the first address handed out, the last address
  // of the prefix is never handed out. Fails with kErrInvalidRange when the prefix leaves
  // no address (IPv4 /30 and longer). store: null for a memory store of memorySize entries.
  // The pool then takes up the state a persistent store saved.
  static Result<std::shared_ptr<Pool>> New(const Prefix& ipnet, size_t memorySize,
                                           StorePtr store = nullptr);

  // The host's address, allocating the next one when it has none (the reserved keys get
  // none: an invalid address).
  IpAddr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const IpAddr& ip);
  bool Exist(const IpAddr& ip);
  IpAddr Gateway() const { return gateway_; }
  IpAddr Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }
  // The address lies in the pool's prefix.
  bool Contains(const IpAddr& ip) const;
  // Takes over another pool's mappings (memory stores copy; persistent ones already share)
  // and, for the same range, its allocation state.
  void CloneFrom(Pool& other);
  Status FlushFakeIP();
  // Saves the allocation state (persistent stores).
  void StoreState();

 private:
  Pool(const Prefix& ipnet, StorePtr store);
  void restore();
  IpAddr lookupLocked(const std::string& host);

  std::mutex mu_;
  Prefix ipnet_;
  IpAddr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  StorePtr store_;
  const uint64_t id_;
  // Changes whenever the store changes (allocation, flush, copy).
  std::atomic<uint64_t> gen_{1};
};
using PoolPtr = std::shared_ptr<Pool>;

}  // namespace korvel::fakeip
