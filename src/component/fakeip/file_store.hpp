#pragma once
// The fake-IP store kept in the cache file ("store-fake-ip"): mappings and the pool's state
// survive restarts. Writes are queued to the cache file's writer; until a write is committed
// its effect is kept here, so a lookup right after an allocation sees it (and an address is
// never handed out twice because the first write was still queued).
//
// Thread-safe; the pool serialises its own operations anyway.

#include <mutex>
#include <unordered_map>

#include "component/cachefile/cachefile.hpp"
#include "component/fakeip/pool.hpp"

namespace korvel::fakeip {

class FileStore final : public Store {
 public:
  explicit FileStore(cachefile::FakeIpStore store);
  std::optional<IpAddr> GetByHost(const std::string& host) override;
  void PutByHost(const std::string& host, const IpAddr& ip) override;
  std::optional<std::string> GetByIP(const IpAddr& ip) override;
  void PutByIP(const IpAddr& ip, const std::string& host) override;
  void DelByIP(const IpAddr& ip) override;
  bool Exist(const IpAddr& ip) override;
  void CloneTo(Store& other) override {}
  Status FlushFakeIP() override;
  // Waits until every queued write is committed.
  void Sync() override;

 private:
  // A queued write's outcome for one key: the value (nullopt: deleted) until it commits.
  template <typename V>
  struct pending {
    std::optional<V> Value;
    cachefile::Commit Done;
  };
  void prune();

  std::mutex mu_;
  cachefile::FakeIpStore store_;
  std::unordered_map<std::string, pending<IpAddr>> hosts_;
  std::unordered_map<IpAddr, pending<std::string>> ips_;
  // A flush not yet committed: keys without a pending write read as absent.
  std::optional<cachefile::Commit> flush_;
  cachefile::Commit last_;
};

}  // namespace korvel::fakeip
