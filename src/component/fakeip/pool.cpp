#include "component/fakeip/pool.hpp"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <unordered_map>

namespace korvel::fakeip {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The prefix's last address (every host bit set).
IpAddr lastOf(const Prefix& p) {
  Prefix masked = p.Masked();
  auto b = masked.Addr.Bytes();
  std::array<uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  int total = static_cast<int>(b.size()) * 8;
  for (int bit = p.Bits; bit < total; ++bit) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return IpAddr::FromBytes(std::span<const uint8_t>(out.data(), b.size()));
}

}  // namespace

bool IsReservedHost(std::string_view host) {
  return (host.size() == kOffsetKey.size() &&
          strncasecmp(host.data(), kOffsetKey.data(), host.size()) == 0) ||
         (host.size() == kCycleKey.size() &&
          strncasecmp(host.data(), kCycleKey.data(), host.size()) == 0);
}

MemoryStore::MemoryStore(size_t size)
    : host_(LruOptions<std::string, IpAddr>{size, 0, false, false, nullptr, nullptr}),
      ip_(LruOptions<IpAddr, std::string>{size, 0, false, false, nullptr, nullptr}) {}

std::optional<IpAddr> MemoryStore::GetByHost(const std::string& host) {
  auto ip = host_.Get(host);
  if (ip) (void)ip_.Get(*ip);  // the other direction stays as recent
  return ip;
}

void MemoryStore::PutByHost(const std::string& host, const IpAddr& ip) { host_.Set(host, ip); }

std::optional<std::string> MemoryStore::GetByIP(const IpAddr& ip) {
  auto host = ip_.Get(ip);
  if (host) (void)host_.Get(*host);
  return host;
}

void MemoryStore::PutByIP(const IpAddr& ip, const std::string& host) { ip_.Set(ip, host); }

void MemoryStore::DelByIP(const IpAddr& ip) {
  if (auto host = ip_.Peek(ip)) host_.Delete(*host);
  ip_.Delete(ip);
}

bool MemoryStore::Exist(const IpAddr& ip) { return ip_.Exist(ip); }

void MemoryStore::CloneTo(Store& other) {
  auto* m = dynamic_cast<MemoryStore*>(&other);
  if (!m) return;
  host_.CloneTo(m->host_);
  ip_.CloneTo(m->ip_);
}

Status MemoryStore::FlushFakeIP() {
  host_.Clear();
  ip_.Clear();
  return Ok();
}

namespace {
std::atomic<uint64_t> gNextPool{0};
}

Pool::Pool(const Prefix& ipnet, StorePtr store)
    : ipnet_(ipnet), store_(std::move(store)), id_(gNextPool.fetch_add(1) + 1) {}

Result<std::shared_ptr<Pool>> Pool::New(const Prefix& ipnet, size_t memorySize, StorePtr store) {
  if (!ipnet.IsValid() || !ipnet.Addr.Zone().empty()) return Fail(kErrInvalidRange);
  Prefix masked = ipnet.Masked();
  IpAddr gateway = masked.Addr.Next();
  IpAddr first = gateway.IsValid() ? gateway.Next().Next().Next() : IpAddr();
  IpAddr last = lastOf(masked);
  if (!first.IsValid() || !(first < last)) return Fail(kErrInvalidRange);
  if (!store) store = std::make_shared<MemoryStore>(memorySize);
  std::shared_ptr<Pool> p(new Pool(ipnet, std::move(store)));
  p->gateway_ = gateway;
  p->first_ = first;
  p->last_ = last;
  p->offset_ = first.Prev();
  p->restore();
  return p;
}

void Pool::restore() {
  std::lock_guard l(mu_);
  if (store_->GetByHost(std::string(kCycleKey))) cycle_ = true;
  if (auto off = store_->GetByHost(std::string(kOffsetKey))) {
    // Only an offset the allocation can continue from: one below first (nothing handed out
    // yet) up to the last address handed out. Anything else (the range changed, or a value
    // that would hand out the gateway or the reserved addresses) starts afresh.
    IpAddr o = off->Unmap();
    if (o.BitLen() == first_.BitLen() && !(o < first_.Prev()) && o < last_) {
      offset_ = o;
    } else {
      (void)store_->FlushFakeIP();
      cycle_ = false;
    }
  } else if (store_->Exist(first_)) {
    // Mappings of unknown age.
    (void)store_->FlushFakeIP();
    cycle_ = false;
  }
}

IpAddr Pool::Lookup(std::string_view hostIn) {
  if (IsReservedHost(hostIn)) return IpAddr();
  // Each thread remembers the addresses it was given while the store is unchanged (every
  // allocation, flush or copy changes the generation), so repeated names take no lock; the
  // store is still asked once a second per name (its recency).
  struct seen {
    IpAddr IP;
    std::chrono::steady_clock::time_point Asked;
  };
  struct local {
    uint64_t Owner = 0, Gen = 0;
    std::unordered_map<std::string, seen> Map;
    std::string Key;
  };
  thread_local local memo;
  memo.Key.assign(hostIn);
  for (char& c : memo.Key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  auto now = std::chrono::steady_clock::now();
  uint64_t gen = gen_.load(std::memory_order_acquire);
  if (memo.Owner != id_ || memo.Gen != gen) {
    memo.Map.clear();
    memo.Owner = id_;
    memo.Gen = gen;
  }
  if (auto it = memo.Map.find(memo.Key);
      it != memo.Map.end() && now - it->second.Asked < std::chrono::seconds(1)) {
    return it->second.IP;
  }
  IpAddr ip = lookupLocked(memo.Key);
  uint64_t after = gen_.load(std::memory_order_acquire);
  if (after != memo.Gen) {
    memo.Map.clear();
    memo.Gen = after;
  }
  if (memo.Map.size() >= 1024) memo.Map.clear();
  memo.Map.insert_or_assign(memo.Key, seen{ip, now});
  return ip;
}

IpAddr Pool::lookupLocked(const std::string& host) {
  std::lock_guard l(mu_);
  if (auto ip = store_->GetByHost(host)) return *ip;
  gen_.fetch_add(1, std::memory_order_acq_rel);
  offset_ = offset_.Next();
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  store_->PutByHost(host, offset_);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const IpAddr& ip) {
  std::lock_guard l(mu_);
  auto host = store_->GetByIP(ip.Unmap());
  if (host && IsReservedHost(*host)) return std::nullopt;
  return host;
}

bool Pool::Exist(const IpAddr& ip) {
  std::lock_guard l(mu_);
  return store_->Exist(ip.Unmap());
}

bool Pool::Contains(const IpAddr& ip) const { return ipnet_.Masked().Contains(ip.Unmap()); }

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  std::scoped_lock l(mu_, other.mu_);
  gen_.fetch_add(1, std::memory_order_acq_rel);
  other.store_->CloneTo(*store_);
  // Allocation goes on where the other pool stood: starting again from the first address
  // would take addresses from hosts whose mappings were just copied (a client still holding
  // one would reach the new host).
  if (other.ipnet_.Masked() == ipnet_.Masked()) {
    offset_ = other.offset_;
    cycle_ = other.cycle_;
  }
}

Status Pool::FlushFakeIP() {
  std::lock_guard l(mu_);
  gen_.fetch_add(1, std::memory_order_acq_rel);
  if (auto st = store_->FlushFakeIP(); !st) return st;
  cycle_ = false;
  offset_ = first_.Prev();
  return Ok();
}

void Pool::StoreState() {
  std::lock_guard l(mu_);
  store_->PutByHost(std::string(kOffsetKey), offset_);
  if (cycle_) store_->PutByHost(std::string(kCycleKey), offset_);
  store_->Sync();
}

}  // namespace korvel::fakeip
