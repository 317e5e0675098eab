#pragma once
// The host mapper of a DNS configuration ("resolver enhancer"): the DNS mode, the fake-IP
// pools and filter, and the cache of addresses seen in answers (fake-ip and redir-host
// modes), through which the tunnel gives connections to such addresses their names back.
//
// Thread-safe. Replaced whole by each configuration apply; the new one takes over the old
// one's mappings and pool contents (PatchFrom).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/lru_cache.hpp"
#include "component/fakeip/pool.hpp"
#include "component/fakeip/skipper.hpp"
#include "component/resolver/mapper.hpp"
#include "constant/metadata.hpp"

namespace korvel::dns {

class Enhancer final : public resolver::HostMapper {
 public:
  struct Options {
    bool IPv6 = false;
    constant::DNSMode Mode = constant::DNSMode::kNormal;
    fakeip::PoolPtr Pool4;
    fakeip::PoolPtr Pool6;  // used only with IPv6
    std::shared_ptr<const fakeip::Skipper> Skipper;
    int64_t FakeIPTTL = 1;
    bool UseHosts = true;
    // The clock of mapping expiries (the system clock when empty).
    std::function<LruTime()> Now;
  };
  explicit Enhancer(Options o);

  bool MappingEnabled() const override;
  bool IsFakeIP(const IpAddr& ip) const override;
  std::optional<std::string> FindHostByIP(const IpAddr& ip) override;

  bool FakeIPEnabled() const { return o_.Mode == constant::DNSMode::kFakeIP; }
  bool IsExistFakeIP(const IpAddr& ip) const;
  bool IsFakeBroadcastIP(const IpAddr& ip) const;
  // Into the mapping cache without expiry.
  void InsertHostByIP(const IpAddr& ip, const std::string& host);
  // Into the mapping cache until `expires` (nothing when there is no mapping cache).
  void MapHost(const IpAddr& ip, const std::string& host, LruTime expires);
  LruTime Now() const { return o_.Now ? o_.Now() : LruClock::now(); }
  Status FlushFakeIP();
  void StoreFakePoolState();
  // Takes over the previous mapper's mapping cache and pool contents.
  void PatchFrom(Enhancer& old);

  bool IPv6() const { return o_.IPv6; }
  bool UseHosts() const { return o_.UseHosts; }
  constant::DNSMode Mode() const { return o_.Mode; }
  const fakeip::PoolPtr& Pool4() const { return o_.Pool4; }
  const fakeip::PoolPtr& Pool6() const { return o_.Pool6; }
  // The filter (never null in fake-ip mode).
  const fakeip::Skipper& Skipper() const { return *o_.Skipper; }
  uint32_t FakeTTL() const { return static_cast<uint32_t>(o_.FakeIPTTL); }

 private:
  Options o_;
  const uint64_t id_;
  std::unique_ptr<LruCache<IpAddr, std::string>> mapping_;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

}  // namespace korvel::dns
