/*
 * Spreads connections over a group's members by turn or by hash, passing over members that are not
 * alive for the group's URL. For hashing, a host name is reduced to its registrable domain, so the
 * hosts of one site share a key; KeyedHash turns the key into 64 bits and JumpHash turns those
 * into a list position. The hash key is random per process, so positions are not comparable
 * between runs. Round robin keeps its place in rrIndex_ under rrMu_, and sticky sessions remember
 * positions in sticky_. The member list must not be empty.
 */
#include <libpsl.h>
#include <sodium.h>

#include <array>

#include "adapter/outboundgroup/kinds.hpp"
#include "common/format.hpp"

namespace korvel::outboundgroup {

namespace {

struct hashKey {
  hashKey() {
    // sodium_init() must come before the random draw. It returns 1 when already initialised, so
    // only a negative value is a failure.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key, sizeof key);
  }
  unsigned char key[crypto_shorthash_KEYBYTES];
};

const hashKey& processKey() {
  static const hashKey k;
  return k;
}

// The public suffix list: the system's copy when there is one (kept current by the
// "publicsuffix" package), else the one built into libpsl.
const psl_ctx_t* suffixList() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Growing from n to n + 1 buckets moves about 1/(n + 1) of the keys, and those go to the new
// bucket. Key 0 shows the walk: b becomes 0, key becomes 1, key >> 33 is 0, so j jumps to 2^31 and
// the result is 0. That j does not fit in 32 bits, hence int64_t. Zero or negative buckets also
// give 0.
int32_t JumpHash(uint64_t key, int32_t buckets) {
  int64_t b = -1, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) /
                              static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b < 0 ? 0 : b);
}

uint64_t KeyedHash(std::string_view text) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                   processKey().key);
  uint64_t h = 0;
  // Reads the bytes as little-endian, so the value does not depend on the machine's byte order:
  // out[0] = 1 with the rest zero gives 1.
  for (int i = 7; i >= 0; --i) h = h << 8 | out[i];
  return h;
}

namespace {

// The registrable domain of a host name ("" when it has none), and the keyed hash of the
// balance key it gives. A lookup in the public suffix list costs a microsecond; connections
// repeat their host names, so each thread keeps the last answers for a few hundred names.
struct domainKey {
  std::string Domain;
  uint64_t Hash = 0;
};

// The reference points into this thread's cache and holds only until another name lands in the
// same slot, so read or copy it before the next call. Names without a registrable domain are
// cached too, as an empty Domain.
const domainKey& registrable(const std::string& host) {
  struct slot {
    std::string Host;
    domainKey Key;
    bool Used = false;
  };
  thread_local std::array<slot, 512> cache;
  // The mask works as a modulo only while the cache size is a power of two: 512 gives 511.
  slot& s = cache[std::hash<std::string>{}(host) & (cache.size() - 1)];
  if (s.Used && s.Host == host) return s.Key;
  s.Used = true;
  s.Host = host;
  s.Key = domainKey{};
  if (const psl_ctx_t* psl = suffixList()) {
    std::string lower;
    lower.reserve(host.size());
    for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (const char* reg = psl_registrable_domain(psl, lower.c_str())) s.Key.Domain = reg;
  }
  if (!s.Key.Domain.empty()) s.Key.Hash = KeyedHash(s.Key.Domain);
  return s.Key;
}

// The keyed hash of BalanceKey(md), without building the key where the cache has it.
uint64_t balanceHash(const Metadata& md) {
  if (!md.Host.empty() && !IpAddr::Parse(md.Host)) {
    const domainKey& k = registrable(md.Host);
    if (!k.Domain.empty()) return k.Hash;
  }
  return KeyedHash(BalanceKey(md));
}

}  // namespace

std::string BalanceKey(const Metadata& md) {
  if (!md.Host.empty()) {
    if (IpAddr::Parse(md.Host)) return md.Host;
    const domainKey& k = registrable(md.Host);
    if (!k.Domain.empty()) return k.Domain;
  }
  if (md.DstIP.IsValid()) return md.DstIP.String();
  return {};
}

Result<Strategy> ParseStrategy(std::string_view text) {
  if (text.empty() || text == "consistent-hashing") return Strategy::ConsistentHashing;
  if (text == "round-robin") return Strategy::RoundRobin;
  if (text == "sticky-sessions") return Strategy::StickySessions;
  return Fail(Errorf("%w: %s", kErrUnsupportedStrategy, text));
}

LoadBalance::LoadBalance(GroupBaseOptions o, Strategy s)
    : GroupBase((o.Type = AdapterType::LoadBalance, std::move(o))),
      strategy_(s),
      sticky_(LruOptions<uint64_t, size_t>{.MaxSize = 1000, .MaxAge = 600}) {}

ProxyPtr LoadBalance::pick(const Metadata& md, bool touch) {
  switch (strategy_) {
    case Strategy::RoundRobin: return roundRobin(touch);
    case Strategy::StickySessions: return stickySessions(md, touch);
    case Strategy::ConsistentHashing: break;
  }
  return consistentHashing(md, touch);
}

ProxyPtr LoadBalance::consistentHashing(const Metadata& md, bool touch) {
  auto m = members(touch);
  const auto& list = m->List;
  uint64_t key = balanceHash(md);
  const auto n = static_cast<int32_t>(list.size());
  // The retries use key to key + 4 and nothing random, so with the same list and the same dead
  // members a destination lands on the same replacement.
  for (int i = 0; i < 5; ++i, ++key) {
    const ProxyPtr& p = list[static_cast<size_t>(JumpHash(key, n))];
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  // Five tries can hit the same dead members repeatedly, so the list is scanned before giving up.
  for (const ProxyPtr& p : list) {
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return list.front();
}

ProxyPtr LoadBalance::roundRobin(bool touch) {
  auto m = members(touch);
  const auto& list = m->List;
  const size_t n = list.size();
  std::lock_guard lock(rrMu_);
  size_t start = rrIndex_;
  for (size_t off = 0; off < n; ++off) {
    // The modulo also covers a list that shrank since the last turn: start 4 with 3 members begins
    // at 1.
    size_t idx = (start + off) % n;
    if (list[idx]->AliveForTestUrl(testUrl_)) {
      // The next turn begins after the member used, not after the one first tried. With 3 members,
      // start 2 and member 2 dead, member 0 is returned and rrIndex_ becomes 1. Without touch the
      // turn is not consumed.
      if (touch) rrIndex_ = (start + off + 1) % n;
      return list[idx];
    }
  }
  if (touch) rrIndex_ = (start + n) % n;
  return list.front();
}

ProxyPtr LoadBalance::stickySessions(const Metadata& md, bool touch) {
  auto m = members(touch);
  const auto& list = m->List;
  const auto n = static_cast<int32_t>(list.size());
  uint64_t key = KeyedHash((md.SrcIP.IsValid() ? md.SrcIP.String() : std::string()) +
                           BalanceKey(md));
  std::optional<size_t> cached = sticky_.Get(key);
  // A remembered position is used only if it still fits the list. Otherwise the time is mixed into
  // the key, so a new pair of source and destination is not tied to a fixed position; sticky_
  // alone makes it stick.
  size_t idx = cached && *cached < list.size()
                   ? *cached
                   : static_cast<size_t>(JumpHash(key + static_cast<uint64_t>(nowNs()), n));
  bool fromCache = cached && *cached == idx;
  for (int i = 0; i < 4; ++i) {
    const ProxyPtr& p = list[idx];
    if (p->AliveForTestUrl(testUrl_)) {
      if (!fromCache) sticky_.Set(key, idx);
      return p;
    }
    // A fresh time gives another draw, which may repeat a position already tried.
    idx = static_cast<size_t>(JumpHash(key + static_cast<uint64_t>(nowNs()), n));
    fromCache = false;
  }
  // After four failed tries the pair is remembered at the first member; its next connection starts
  // there and draws again if that member is dead.
  sticky_.Set(key, 0);
  return list.front();
}

Result<std::string> LoadBalance::MarshalJSON() const {
  std::string out = "{";
  baseJSON(out);
  // There is no "now" field, because the choice depends on the connection or the turn.
  out += ",\"testUrl\":";
  AppendJSONString(out, testUrl_);
  out += ",\"expectedStatus\":";
  AppendJSONString(out, expectedStatus_);
  out += '}';
  return out;
}

}  // namespace korvel::outboundgroup
