/*
 * Finds the name that belongs to an address, in the fake-IP pools first and then in an LRU cache
 * of addresses seen in answers. The constructor settles the options once and later methods rely on
 * it: in normal mode the pools and the cache stay null, so plain null checks turn lookups and
 * inserts into no-ops. MapHost puts a per-thread memo in front of the shared cache, and PatchFrom
 * carries contents over from a previous instance.
 */
#include "dns/enhancer.hpp"

#include <atomic>
#include <unordered_map>

namespace korvel::dns {

namespace {
constexpr size_t kMappingSize = 4096;
}

namespace {
std::atomic<uint64_t> gNextID{0};
}

// Ids start at 1, so the memo's initial Owner of 0 in MapHost matches no instance.
Enhancer::Enhancer(Options o) : o_(std::move(o)), id_(gNextID.fetch_add(1) + 1) {
  if (o_.Mode == constant::DNSMode::kNormal) {
    // Normal mode keeps only the switches.
    Options keep;
    keep.IPv6 = o_.IPv6;
    keep.Mode = o_.Mode;
    keep.UseHosts = o_.UseHosts;
    keep.Now = o_.Now;
    o_ = std::move(keep);
    return;
  }
  if (!o_.IPv6) o_.Pool6.reset();
  // FakeTTL casts this to unsigned, so a negative value must not get past here.
  if (o_.FakeIPTTL <= 0) o_.FakeIPTTL = 1;
  if (!o_.Skipper) o_.Skipper = std::make_shared<fakeip::Skipper>();
  LruOptions<IpAddr, std::string> lo;
  lo.MaxSize = kMappingSize;
  lo.Now = o_.Now;
  mapping_ = std::make_unique<LruCache<IpAddr, std::string>>(std::move(lo));
}

bool Enhancer::MappingEnabled() const {
  return o_.Mode == constant::DNSMode::kFakeIP || o_.Mode == constant::DNSMode::kMapping;
}

bool Enhancer::IsFakeIP(const IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (o_.Pool4 && o_.Pool4->Contains(ip)) || (o_.Pool6 && o_.Pool6->Contains(ip));
}

bool Enhancer::IsExistFakeIP(const IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (o_.Pool4 && o_.Pool4->Exist(ip)) || (o_.Pool6 && o_.Pool6->Exist(ip));
}

bool Enhancer::IsFakeBroadcastIP(const IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  // Compared with ==, so an IPv4-mapped address has to be unwrapped first.
  IpAddr u = ip.Unmap();
  return (o_.Pool4 && o_.Pool4->Broadcast() == u) || (o_.Pool6 && o_.Pool6->Broadcast() == u);
}

std::optional<std::string> Enhancer::FindHostByIP(const IpAddr& ip) {
  IpAddr u = ip.Unmap();
  if (o_.Pool4) {
    if (auto h = o_.Pool4->LookBack(u)) return h;
  }
  if (o_.Pool6) {
    if (auto h = o_.Pool6->LookBack(u)) return h;
  }
  if (mapping_) return mapping_->Get(u);
  return std::nullopt;
}

void Enhancer::InsertHostByIP(const IpAddr& ip, const std::string& host) {
  if (mapping_) mapping_->Set(ip.Unmap(), host);
}

void Enhancer::MapHost(const IpAddr& ip, const std::string& host, LruTime expires) {
  if (!mapping_) return;
  // Every cache hit of a popular name records the same mapping again (the same host, about
  // the same expiry): each thread remembers what it recorded and writes again only when it
  // changed or a second has passed (the shared cache still sees it as recently used).
  struct seen {
    std::string Host;
    LruTime Expires;
    LruTime Written;
  };
  struct local {
    uint64_t Owner = 0;
    std::unordered_map<IpAddr, seen> Map;
  };
  thread_local local memo;
  // One memo per thread serves all instances. It is tied to the id and not to the object's
  // address, because a new instance can be allocated where an old one was and would then skip
  // writes that its own cache needs.
  if (memo.Owner != id_) {
    memo.Map.clear();
    memo.Owner = id_;
  }
  IpAddr u = ip.Unmap();
  LruTime now = Now();
  auto it = memo.Map.find(u);
  // The difference is tested both ways because an expiry can move either way: from 10.0 s to 10.4
  // s the write is skipped, to 11.5 s or 8.5 s it is done.
  if (it != memo.Map.end() && it->second.Host == host &&
      it->second.Expires - expires < std::chrono::seconds(1) &&
      expires - it->second.Expires < std::chrono::seconds(1) &&
      now - it->second.Written < std::chrono::seconds(1)) {
    return;
  }
  mapping_->SetWithExpire(u, host, expires);
  // Emptying the memo costs only some repeated writes and keeps it at 1024 entries at most.
  if (memo.Map.size() >= 1024) memo.Map.clear();
  memo.Map.insert_or_assign(u, seen{host, expires, now});
}

Status Enhancer::FlushFakeIP() {
  // Errors are collected so that the second pool is flushed even when the first one fails.
  std::vector<Error> errs;
  if (o_.Pool4) {
    if (auto st = o_.Pool4->FlushFakeIP(); !st) errs.push_back(st.error());
  }
  if (o_.Pool6) {
    if (auto st = o_.Pool6->FlushFakeIP(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

void Enhancer::StoreFakePoolState() {
  if (o_.Pool4) o_.Pool4->StoreState();
  if (o_.Pool6) o_.Pool6->StoreState();
}

void Enhancer::PatchFrom(Enhancer& old) {
  if (&old == this) return;
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  if (o_.Pool4 && old.o_.Pool4) o_.Pool4->CloneFrom(*old.o_.Pool4);
  if (o_.Pool6 && old.o_.Pool6) o_.Pool6->CloneFrom(*old.o_.Pool6);
}

}  // namespace korvel::dns
