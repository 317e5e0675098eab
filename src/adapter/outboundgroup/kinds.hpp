#pragma once
// The four kinds of group:
//   Selector     the member chosen by name (Set), else the first;
//   URLTestGroup the member with the lowest delay for the group's URL, kept while the others
//                are not faster by more than the tolerance; recomputed at most every 10 s;
//   Fallback     the first member alive for the group's URL (or the one chosen, while alive);
//   LoadBalance  spread by a hash of the destination (consistent-hashing), by turn
//                (round-robin) or by source and destination with a memory (sticky-sessions).
// See group.hpp for what they share and their thread rules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "adapter/outboundgroup/group.hpp"
#include "common/lru_cache.hpp"

namespace korvel::outboundgroup {

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(GroupBaseOptions o, std::string defaultSelected);
  std::string Now() const override;
  net::awaitable<Status> Set(std::string name) override;
  void ForceSet(std::string name) override { selected_.Set(std::move(name)); }
  Result<std::string> MarshalJSON() const override;

 protected:
  ProxyPtr pick(const Metadata& md, bool touch) override;

 private:
  SharedName selected_;
};

class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  URLTestGroup(GroupBaseOptions o, uint16_t tolerance);
  std::string Now() const override;
  net::awaitable<Status> Set(std::string name) override;
  void ForceSet(std::string name) override;
  Result<std::string> MarshalJSON() const override;
  // Always with the group's own URL.
  net::awaitable<Result<DelayMap>> URLTest(const Context& ctx, std::string url,
                                           constant::StatusRanges expected) override;
  // How long a computed choice is kept.
  static constexpr std::chrono::seconds kFastCache{10};

 protected:
  ProxyPtr pick(const Metadata& md, bool touch) override { return fast(touch); }
  bool countsTCPFailures() const override { return true; }
  bool countsUDPFailures() const override { return true; }
  void onHealthCheck() override { clearCache(); }

 private:
  ProxyPtr fast(bool touch);
  void clearCache();

  const uint32_t tolerance_;
  SharedName selected_;
  std::mutex fastMu_;  // the choice and its cache; a computation runs under it
  ProxyPtr fastNode_;
  ProxyPtr cached_;
  std::chrono::steady_clock::time_point cachedAt_;
};

class Fallback final : public GroupBase, public SelectAble {
 public:
  explicit Fallback(GroupBaseOptions o);
  std::string Now() const override;
  net::awaitable<Status> Set(std::string name) override;
  void ForceSet(std::string name) override { selected_.Set(std::move(name)); }
  Result<std::string> MarshalJSON() const override;

 protected:
  ProxyPtr pick(const Metadata& md, bool touch) override { return find(touch); }
  bool countsTCPFailures() const override { return true; }

 private:
  ProxyPtr find(bool touch);
  SharedName selected_;
};

enum class Strategy { ConsistentHashing, RoundRobin, StickySessions };
inline const Error kErrUnsupportedStrategy{"unsupported strategy"};
// "consistent-hashing" (also ""), "round-robin", "sticky-sessions"; else
// "unsupported strategy: <text>".
Result<Strategy> ParseStrategy(std::string_view text);

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupBaseOptions o, Strategy s);
  bool SupportUDP() const override { return !disableUDP_; }
  // No single member is in use.
  std::string Now() const override { return {}; }
  Result<std::string> MarshalJSON() const override;

 protected:
  ProxyPtr pick(const Metadata& md, bool touch) override;
  bool countsTCPFailures() const override { return true; }

 private:
  ProxyPtr consistentHashing(const Metadata& md, bool touch);
  ProxyPtr roundRobin(bool touch);
  ProxyPtr stickySessions(const Metadata& md, bool touch);

  const Strategy strategy_;
  std::mutex rrMu_;
  size_t rrIndex_ = 0;
  LruCache<uint64_t, size_t> sticky_;
};

// The published jump consistent hash (Lamping and Veach): a bucket in [0, buckets).
int32_t JumpHash(uint64_t key, int32_t buckets);
// The 64-bit keyed hash of the load balancer (SipHash-2-4 under a key drawn once per process).
uint64_t KeyedHash(std::string_view text);
// The text a connection is balanced by: an IP literal host as written, a host name's
// registrable domain, else the destination address; "" when there is none.
std::string BalanceKey(const Metadata& md);

}  // namespace korvel::outboundgroup
