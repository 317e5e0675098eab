#pragma once
// The resolver's answer cache: question key to packed answer and expiry. Entries past their
// expiry are still returned (the resolver answers them with TTL 1 and refreshes them); only
// the size bound removes entries. Two replacement policies: least recently used (default)
// and the adaptive replacement cache ("arc").
//
// Thread-safe. Large caches are split into shards by key hash, each with its own lock, so
// that concurrent hits do not share one lock; the size bound then holds per shard.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/lru_cache.hpp"
#include "dns/wire.hpp"

namespace korvel::dns {

class AnswerCache {
 public:
  struct Entry {
    PackedAnswerPtr Answer;
    LruTime Expires;
  };
  virtual ~AnswerCache() = default;
  virtual std::optional<Entry> Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, PackedAnswerPtr answer, LruTime expires) = 0;
  virtual void Clear() = 0;
  virtual size_t Len() const = 0;
};

// size 0 means 4096; "arc" selects the adaptive replacement cache, anything else LRU.
std::unique_ptr<AnswerCache> NewAnswerCache(std::string_view algorithm, size_t size);

// An adaptive replacement cache of string keys, exposed for its own tests.
std::unique_ptr<AnswerCache> NewARCForTest(size_t size);

}  // namespace korvel::dns
