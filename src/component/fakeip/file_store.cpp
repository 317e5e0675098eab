/*
 * Answers fake-IP lookups from an in-memory overlay of queued writes first, then from the cache
 * file. Each write is queued and its overlay entry recorded under one lock, so readers see both or
 * neither. Waiting for a commit happens after that lock is released.
 */
#include "component/fakeip/file_store.hpp"

namespace korvel::fakeip {

namespace {
// Committed entries are dropped from the overlay once it holds this many.
constexpr size_t kPruneAt = 256;
}

FileStore::FileStore(cachefile::FakeIpStore store) : store_(store) {}

void FileStore::prune() {
  // Both maps count together: 200 hosts and 56 addresses trigger a sweep. Uncommitted entries
  // survive it, so the overlay can outgrow the limit.
  if (hosts_.size() + ips_.size() < kPruneAt) return;
  std::erase_if(hosts_, [](const auto& kv) { return kv.second.Done.Done(); });
  std::erase_if(ips_, [](const auto& kv) { return kv.second.Done.Done(); });
  if (flush_ && flush_->Done()) flush_.reset();
}

std::optional<IpAddr> FileStore::GetByHost(const std::string& host) {
  std::lock_guard l(mu_);
  // A deleted key is found here as nullopt, which hides any mapping still in the file.
  if (auto it = hosts_.find(host); it != hosts_.end()) return it->second.Value;
  if (flush_ && !flush_->Done()) return std::nullopt;
  return store_.GetByHost(host);
}

void FileStore::PutByHost(const std::string& host, const IpAddr& ip) {
  std::lock_guard l(mu_);
  prune();
  last_ = store_.PutByHost(host, ip);
  hosts_[host] = pending<IpAddr>{ip, last_};
}

std::optional<std::string> FileStore::GetByIP(const IpAddr& ip) {
  std::lock_guard l(mu_);
  if (auto it = ips_.find(ip); it != ips_.end()) return it->second.Value;
  if (flush_ && !flush_->Done()) return std::nullopt;
  return store_.GetByIP(ip);
}

void FileStore::PutByIP(const IpAddr& ip, const std::string& host) {
  std::lock_guard l(mu_);
  prune();
  last_ = store_.PutByIP(ip, host);
  ips_[ip] = pending<std::string>{host, last_};
}

void FileStore::DelByIP(const IpAddr& ip) {
  std::lock_guard l(mu_);
  prune();
  std::optional<std::string> host;
  if (auto it = ips_.find(ip); it != ips_.end()) {
    // Already nullopt if the address was deleted before; then no host entry is touched below.
    host = it->second.Value;
  } else if (!(flush_ && !flush_->Done())) {
    host = store_.GetByIP(ip);
  }
  last_ = store_.DelByIP(ip);
  ips_[ip] = pending<std::string>{std::nullopt, last_};
  if (host) hosts_[*host] = pending<IpAddr>{std::nullopt, last_};
}

bool FileStore::Exist(const IpAddr& ip) { return GetByIP(ip).has_value(); }

Status FileStore::FlushFakeIP() {
  cachefile::Commit c;
  {
    std::lock_guard l(mu_);
    c = store_.FlushFakeIP();
    // Older entries must go, or they would outlive the flush; later writes take precedence over
    // flush_.
    hosts_.clear();
    ips_.clear();
    flush_ = c;
    last_ = c;
  }
  return c.Wait();
}

void FileStore::Sync() {
  cachefile::Commit c;
  {
    std::lock_guard l(mu_);
    // Writes queued after this copy are not waited for.
    c = last_;
  }
  (void)c.Wait();
}

}  // namespace korvel::fakeip
