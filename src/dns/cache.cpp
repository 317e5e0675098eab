/*
 * Stores packed DNS answers by key, under either an adaptive or a least-recently-used policy.
 * NewAnswerCache picks the policy and the shard count; sharded hashes a key to one shard and
 * passes the call on, so size and eviction are decided per shard, not over the whole cache. arc
 * hands back an entry without looking at its expiry, which travels with the answer for the caller
 * to judge.
 */
#include "dns/cache.hpp"

#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvel::dns {

namespace {

constexpr size_t kDefaultSize = 4096;
// Caches of at least this many entries are sharded.
constexpr size_t kShardFrom = 1024;
constexpr size_t kShards = 16;

// The adaptive replacement cache (Megiddo and Modha): T1 holds entries seen once recently,
// T2 entries seen at least twice; B1 and B2 remember keys recently evicted from them and
// steer the target size p of T1.
class arc {
 public:
  explicit arc(size_t c) : c_(c ? c : 1) {}

  std::optional<AnswerCache::Entry> Get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = map_.find(key);
    // A ghost has no answer left, so it is a miss here; its history counts only when Set brings
    // the key back.
    if (it == map_.end() || it->second.list == kB1 || it->second.list == kB2) return std::nullopt;
    touch(it->second);
    return it->second.pos->entry;
  }

  void Set(const std::string& key, AnswerCache::Entry e) {
    std::lock_guard l(mu_);
    auto it = map_.find(key);
    if (it != map_.end() && (it->second.list == kT1 || it->second.list == kT2)) {
      it->second.pos->entry = std::move(e);
      touch(it->second);
      return;
    }
    if (it != map_.end() && it->second.list == kB1) {
      // A return from B1 means T1 was too small, so p_ grows, up to c_. With 2 keys in B1 and 6 in
      // B2 the step is 3; the outer max keeps it at least 1 when the division gives 0.
      size_t d = std::max<size_t>(lists_[kB2].size() / std::max<size_t>(lists_[kB1].size(), 1), 1);
      p_ = std::min(c_, p_ + d);
      replace(false);
      moveTo(it->second, kT2);
      it->second.pos->entry = std::move(e);
      return;
    }
    if (it != map_.end() && it->second.list == kB2) {
      size_t d = std::max<size_t>(lists_[kB1].size() / std::max<size_t>(lists_[kB2].size(), 1), 1);
      // p_ is unsigned, so a step larger than p_ must stop at 0 instead of wrapping round.
      p_ = p_ > d ? p_ - d : 0;
      replace(true);
      moveTo(it->second, kT2);
      it->second.pos->entry = std::move(e);
      return;
    }
    size_t l1 = lists_[kT1].size() + lists_[kB1].size();
    size_t total = l1 + lists_[kT2].size() + lists_[kB2].size();
    if (l1 >= c_) {
      if (lists_[kT1].size() < c_) {
        dropLRU(kB1);
        replace(false);
      } else {
        // T1 and B1 together never exceed c_, so when T1 alone fills that, B1 is empty and the
        // oldest T1 entry goes without leaving a ghost.
        dropLRU(kT1);
      }
    } else if (total >= c_) {
      // Keeps the four lists together at no more than twice c_ keys: up to c_ with answers, the
      // rest ghosts.
      if (total >= 2 * c_) dropLRU(kB2);
      replace(false);
    }
    auto& lst = lists_[kT1];
    lst.push_front(node{key, std::move(e)});
    map_[key] = slot{kT1, lst.begin()};
  }

  void Clear() {
    std::lock_guard l(mu_);
    map_.clear();
    for (auto& lst : lists_) lst.clear();
    p_ = 0;
  }

  size_t Len() const {
    std::lock_guard l(mu_);
    return lists_[kT1].size() + lists_[kT2].size();
  }

 private:
  enum which { kT1 = 0, kT2 = 1, kB1 = 2, kB2 = 3 };
  struct node {
    std::string key;
    AnswerCache::Entry entry;
  };
  struct slot {
    which list;
    std::list<node>::iterator pos;
  };

  void moveTo(slot& s, which to) {
    // Splicing moves the node itself, so the iterators held in map_ stay valid across lists.
    lists_[to].splice(lists_[to].begin(), lists_[s.list], s.pos);
    s.list = to;
  }
  void touch(slot& s) { moveTo(s, kT2); }

  void dropLRU(which w) {
    auto& lst = lists_[w];
    if (lst.empty()) return;
    // The map entry goes first, since the key is read from the node about to be removed.
    map_.erase(lst.back().key);
    lst.pop_back();
  }

  // Makes room in T1 ∪ T2 by moving one entry to its ghost list.
  void replace(bool hitInB2) {
    auto& t1 = lists_[kT1];
    // With p_ at 3, a T1 of 4 entries gives one up; a T1 of exactly 3 does so only after a hit in
    // B2, otherwise T2 pays.
    bool fromT1 = !t1.empty() && (t1.size() > p_ || (hitInB2 && t1.size() == p_));
    which from = fromT1 ? kT1 : kT2;
    which ghost = fromT1 ? kB1 : kB2;
    auto& lst = lists_[from];
    if (lst.empty()) return;
    auto last = std::prev(lst.end());
    last->entry = {};  // ghosts keep the key only
    lists_[ghost].splice(lists_[ghost].begin(), lst, last);
    map_[last->key].list = ghost;
  }

  mutable std::mutex mu_;
  size_t c_;
  size_t p_ = 0;
  std::list<node> lists_[4];
  std::unordered_map<std::string, slot> map_;
};

// The least-recently-used policy with the shard interface of arc: entries past their
// expiry are kept (only the size bound evicts).
class lru {
 public:
  explicit lru(size_t c) : c_(LruOptions<std::string, PackedAnswerPtr>{c, 0, false, true, nullptr, nullptr}) {}
  std::optional<AnswerCache::Entry> Get(const std::string& key) {
    auto e = c_.GetWithExpire(key);
    if (!e) return std::nullopt;
    return AnswerCache::Entry{std::move(e->Value), e->Expires};
  }
  void Set(const std::string& key, AnswerCache::Entry e) {
    c_.SetWithExpire(key, std::move(e.Answer), e.Expires);
  }
  void Clear() { c_.Clear(); }
  size_t Len() const { return c_.Len(); }

 private:
  LruCache<std::string, PackedAnswerPtr> c_;
};

template <typename Shard>
class sharded final : public AnswerCache {
 public:
  sharded(size_t size, size_t shards) {
    for (size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>(size / shards));
  }
  std::optional<Entry> Get(const std::string& key) override { return shard(key).Get(key); }
  void Set(const std::string& key, PackedAnswerPtr a, LruTime expires) override {
    shard(key).Set(key, Entry{std::move(a), expires});
  }
  void Clear() override {
    for (auto& s : shards_) s->Clear();
  }
  size_t Len() const override {
    size_t n = 0;
    for (const auto& s : shards_) n += s->Len();
    return n;
  }

 private:
  Shard& shard(const std::string& key) {
    return *shards_[shards_.size() == 1 ? 0 : std::hash<std::string>{}(key) % shards_.size()];
  }
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace

// A size of 0 becomes 4096, split into 16 shards of 256, while 1023 stays in one shard. The split
// rounds down, so 5000 gives 16 shards of 312, 4992 in all. Any name other than arc selects the
// LRU policy.
std::unique_ptr<AnswerCache> NewAnswerCache(std::string_view algorithm, size_t size) {
  if (size == 0) size = kDefaultSize;
  size_t shards = size >= kShardFrom ? kShards : 1;
  if (algorithm == "arc") return std::make_unique<sharded<arc>>(size, shards);
  return std::make_unique<sharded<lru>>(size, shards);
}

std::unique_ptr<AnswerCache> NewARCForTest(size_t size) {
  return std::make_unique<sharded<arc>>(size, 1);
}

}  // namespace korvel::dns
