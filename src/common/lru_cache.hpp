#pragma once
// A least-recently-used cache with an optional size bound and per-entry expiry.
//
// Users: the DNS answer cache (stale entries served with their expiry so the caller can
// refresh them), the fake-IP memory store (size bound, no expiry, copied into a new store
// on reload) and the sniffer's skip list (size bound and a fixed age per entry).
//
// Thread-safe: every operation takes one internal mutex. The eviction callback runs after
// the mutex is released, so it may call back into the cache.
//
// Expiry: an entry stored with an expiry time (SetWithExpire, or Set with MaxAge) expires
// when the clock reaches that time. An entry without an expiry time never expires. Expired
// entries are dropped when they are looked at, unless Stale is set, in which case they are
// returned (GetWithExpire gives the expiry so the caller can tell) and only the size bound
// removes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel {

using LruClock = std::chrono::system_clock;
using LruTime = LruClock::time_point;

template <class K, class V>
struct LruOptions {
  // Maximum number of entries; 0 = unbounded. Storing into a full cache evicts the least
  // recently used entry.
  size_t MaxSize = 0;
  // Age in seconds given to entries stored by Set; 0 = Set stores entries that never expire.
  int64_t MaxAge = 0;
  // Get/GetWithExpire restart an entry's age (now + MaxAge) when MaxAge > 0.
  bool UpdateAgeOnGet = false;
  // Return expired entries instead of dropping them.
  bool Stale = false;
  // Called with each entry removed by the size bound or because it expired (not for
  // Delete or Clear).
  std::function<void(const K&, const V&)> OnEvict;
  // Clock for expiry; the system clock when empty. Tests inject a fake one.
  std::function<LruTime()> Now;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  using Options = LruOptions<K, V>;
  struct Entry {
    V Value;
    // LruTime{} when the entry never expires.
    LruTime Expires;
  };

  LruCache() = default;
  explicit LruCache(Options options) : opts_(std::move(options)) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value, marking it most recently used. Missing or expired (without Stale): nullopt.
  std::optional<V> Get(const K& key) {
    std::vector<std::pair<K, V>> evicted;
    std::optional<V> out;
    {
      std::lock_guard lock(mu_);
      Node* n = lookupLocked(key, true, evicted);
      if (n) out = n->value;
    }
    notify(evicted);
    return out;
  }

  // The value and its expiry time, marking it most recently used.
  std::optional<Entry> GetWithExpire(const K& key) {
    std::vector<std::pair<K, V>> evicted;
    std::optional<Entry> out;
    {
      std::lock_guard lock(mu_);
      Node* n = lookupLocked(key, true, evicted);
      if (n) out = Entry{n->value, n->expires};
    }
    notify(evicted);
    return out;
  }

  // The value without changing its recency or age. Expired entries are treated as by Get
  // but are not removed.
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    const Node& n = *it->second;
    if (!opts_.Stale && expiredAt(n, now(n))) return std::nullopt;
    return n.value;
  }

  // True when the key is present (and not expired, unless Stale). Recency is unchanged.
  bool Exist(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    return opts_.Stale || !expiredAt(*it->second, now(*it->second));
  }

  // Stores the value as most recently used, with expiry now + MaxAge (none when MaxAge is 0).
  void Set(const K& key, V value) {
    LruTime expires{};
    if (opts_.MaxAge > 0) expires = clock() + std::chrono::seconds(opts_.MaxAge);
    SetWithExpire(key, std::move(value), expires);
  }

  // Stores the value as most recently used with the given expiry (LruTime{} = never).
  void SetWithExpire(const K& key, V value, LruTime expires) {
    std::vector<std::pair<K, V>> evicted;
    {
      std::lock_guard lock(mu_);
      storeLocked(key, std::move(value), expires, evicted);
    }
    notify(evicted);
  }

  // Atomically replaces the entry with fn(current) where current is a pointer to the
  // present (unexpired, or stale) value or nullptr, and returns the stored value. The entry
  // becomes most recently used and gets a fresh age as with Set. fn runs under the cache's
  // lock: it must not call back into this cache.
  template <class F>
  V Compute(const K& key, F&& fn) {
    std::vector<std::pair<K, V>> evicted;
    std::optional<V> stored;
    {
      std::lock_guard lock(mu_);
      Node* n = lookupLocked(key, false, evicted);
      stored.emplace(fn(n ? static_cast<const V*>(&n->value) : static_cast<const V*>(nullptr)));
      LruTime expires{};
      if (opts_.MaxAge > 0) expires = clock() + std::chrono::seconds(opts_.MaxAge);
      storeLocked(key, *stored, expires, evicted);
    }
    notify(evicted);
    return std::move(*stored);
  }

  // Removes the entry; true when it was present.
  bool Delete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    list_.erase(it->second);
    map_.erase(it);
    return true;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    map_.clear();
    list_.clear();
  }

  // Number of entries held, including expired ones not yet dropped.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

  // Drops every expired entry now (a no-op with Stale); returns how many were dropped.
  size_t PurgeExpired() {
    if (opts_.Stale) return 0;
    std::vector<std::pair<K, V>> evicted;
    {
      std::lock_guard lock(mu_);
      LruTime t = clock();
      for (auto it = list_.begin(); it != list_.end();) {
        if (expiredAt(*it, t)) {
          if (opts_.OnEvict) evicted.emplace_back(it->key, it->value);
          map_.erase(it->key);
          it = list_.erase(it);
        } else {
          ++it;
        }
      }
    }
    notify(evicted);
    return evicted.size();
  }

  // Calls fn(key, value, expires) for every entry from least to most recently used, under
  // the cache's lock: fn must not call back into this cache.
  template <class F>
  void Range(F&& fn) const {
    std::lock_guard lock(mu_);
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) fn(it->key, it->value, it->expires);
  }

  // Copies every entry (value and expiry) into other, keeping their relative recency: the
  // most recently used here is the most recently used there. other's size bound applies.
  void CloneTo(LruCache& other) const {
    if (&other == this) return;
    std::vector<std::tuple<K, V, LruTime>> entries;
    {
      std::lock_guard lock(mu_);
      entries.reserve(map_.size());
      for (auto it = list_.rbegin(); it != list_.rend(); ++it)
        entries.emplace_back(it->key, it->value, it->expires);
    }
    for (auto& [k, v, e] : entries) other.SetWithExpire(k, std::move(v), e);
  }

 private:
  struct Node {
    K key;
    V value;
    LruTime expires;
  };
  using List = std::list<Node>;  // front = most recently used

  LruTime clock() const { return opts_.Now ? opts_.Now() : LruClock::now(); }
  // Reads the clock only for entries that can expire.
  LruTime now(const Node& n) const { return n.expires == LruTime{} ? LruTime{} : clock(); }
  static bool expiredAt(const Node& n, LruTime t) {
    return n.expires != LruTime{} && n.expires <= t;
  }

  // Finds the entry; drops it when expired (without Stale). With touch, moves it to the
  // front and restarts its age when UpdateAgeOnGet.
  Node* lookupLocked(const K& key, bool touch, std::vector<std::pair<K, V>>& evicted) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    auto node = it->second;
    bool renew = touch && opts_.UpdateAgeOnGet && opts_.MaxAge > 0;
    if (node->expires != LruTime{} || renew) {
      LruTime t = clock();
      bool expired = expiredAt(*node, t);
      if (expired && !opts_.Stale) {
        if (opts_.OnEvict) evicted.emplace_back(node->key, node->value);
        list_.erase(node);
        map_.erase(it);
        return nullptr;
      }
      // A stale entry stays stale until it is stored again.
      if (renew && !expired) node->expires = t + std::chrono::seconds(opts_.MaxAge);
    }
    if (touch && node != list_.begin()) list_.splice(list_.begin(), list_, node);
    return &*node;
  }

  void storeLocked(const K& key, V value, LruTime expires, std::vector<std::pair<K, V>>& evicted) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      auto node = it->second;
      node->value = std::move(value);
      node->expires = expires;
      if (node != list_.begin()) list_.splice(list_.begin(), list_, node);
      return;
    }
    if (opts_.MaxSize > 0 && map_.size() >= opts_.MaxSize && !list_.empty()) {
      // Full: recycle the least recently used entry's list and map nodes for the new key, so
      // a full cache stores without allocating.
      auto last = std::prev(list_.end());
      auto handle = map_.extract(last->key);
      if (opts_.OnEvict) {
        evicted.emplace_back(std::move(last->key), std::move(last->value));
      }
      last->key = key;
      last->value = std::move(value);
      last->expires = expires;
      list_.splice(list_.begin(), list_, last);
      handle.key() = key;
      handle.mapped() = list_.begin();
      map_.insert(std::move(handle));
      return;
    }
    list_.push_front(Node{key, std::move(value), expires});
    map_.emplace(key, list_.begin());
  }

  void notify(std::vector<std::pair<K, V>>& evicted) {
    if (evicted.empty() || !opts_.OnEvict) return;
    for (auto& [k, v] : evicted) opts_.OnEvict(k, v);
  }

  Options opts_;
  mutable std::mutex mu_;
  List list_;
  std::unordered_map<K, typename List::iterator, Hash, Eq> map_;
};

}  // namespace korvel
