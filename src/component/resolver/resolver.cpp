#include "component/resolver/resolver.hpp"

#include <atomic>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "component/resolver/hosts.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::resolver {
namespace net = boost::asio;

namespace {

IpAddr fromAsio(const net::ip::address& a) {
  if (a.is_v4()) return IpAddr::V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  return IpAddr::V6(v6.to_bytes()).Unmap();
}

bool familyOk(const IpAddr& ip, Family f) {
  return f == Family::kAny || (f == Family::kV4 && ip.Is4()) || (f == Family::kV6 && ip.Is6());
}

using Lookup = std::pair<boost::system::error_code, net::ip::tcp::resolver::results_type>;

// One getaddrinfo through Asio's resolver thread; owns everything it uses.
net::awaitable<Lookup> systemLookup(std::string host, Family family) {
  auto ex = co_await net::this_coro::executor;
  net::ip::tcp::resolver res(ex);
  auto flags = net::ip::resolver_base::flags();
  constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  if (family == Family::kAny) {
    auto [ec, results] = co_await res.async_resolve(host, "", flags, kTuple);
    co_return Lookup{ec, std::move(results)};
  }
  auto proto = family == Family::kV4 ? net::ip::tcp::v4() : net::ip::tcp::v6();
  auto [ec, results] = co_await res.async_resolve(proto, host, "", flags, kTuple);
  co_return Lookup{ec, std::move(results)};
}

class SystemResolverImpl final : public Resolver {
 public:
  net::awaitable<Result<std::vector<IpAddr>>> LookupIP(const constant::Context& ctx,
                                                       std::string host,
                                                       Family family) override {
    if (auto ip = IpAddr::Parse(host)) {
      IpAddr u = ip->Unmap();
      if (!familyOk(u, family)) co_return Fail(kErrIPVersion);
      co_return std::vector<IpAddr>{u};
    }
    // getaddrinfo cannot be interrupted: the lookup runs as a task of its own and is
    // abandoned at the deadline.
    auto r = co_await platform::AwaitUntil(systemLookup(host, family), ctx.Deadline);
    if (!r) co_return Fail(Errorf("lookup %s: i/o timeout", host));
    auto& [ec, results] = *r;
    if (ec) {
      if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again ||
          ec == net::error::no_data) {
        co_return Fail(Errorf("%w: %s", kErrIPNotFound, host));
      }
      co_return Fail(Error(Sprintf("lookup %s: %s", host, ec.message()), ec));
    }
    std::vector<IpAddr> out;
    for (const auto& e : results) {
      IpAddr ip = fromAsio(e.endpoint().address());
      if (!familyOk(ip, family)) continue;
      bool dup = false;
      for (const auto& o : out) dup = dup || o == ip;
      if (!dup) out.push_back(ip);
    }
    if (out.empty()) co_return Fail(Errorf("%w: %s", kErrIPNotFound, host));
    co_return out;
  }
  std::string Name() const override { return "system"; }
};

std::atomic<bool> gIPv6Disabled{false};

// What every process-wide lookup goes through: the IPv6 switch, then the hosts table (aliases
// followed), then the resolver it wraps.
class HostsFirst final : public Resolver {
 public:
  explicit HostsFirst(ResolverPtr inner) : inner_(std::move(inner)) {}

  net::awaitable<Result<std::vector<IpAddr>>> LookupIP(const constant::Context& ctx,
                                                       std::string host,
                                                       Family family) override {
    if (gIPv6Disabled.load(std::memory_order_relaxed)) {
      if (family == Family::kV6) co_return Fail(kErrIPv6Disabled);
      family = Family::kV4;
    }
    // An address is looked up in the configured table only (the system hosts file maps
    // names) and otherwise answers for itself, without the resolver.
    auto literal = IpAddr::Parse(host);
    auto hit = SearchHosts(host, false, !literal);
    if (hit.Value && hit.Found) {
      std::vector<IpAddr> out;
      for (const auto& ip : hit.Value->IPs) {
        if (familyOk(ip, family)) out.push_back(ip);
      }
      if (!out.empty()) co_return out;
    } else if (hit.Value && hit.Value->IsDomain) {
      // An alias whose chain leaves the table: the name it stands for is resolved instead.
      host = hit.Value->Domain;
    }
    if (literal && !(hit.Value && hit.Value->IsDomain)) {
      IpAddr u = literal->Unmap();
      if (!familyOk(u, family)) co_return Fail(kErrIPVersion);
      co_return std::vector<IpAddr>{u};
    }
    co_return co_await inner_->LookupIP(ctx, std::move(host), family);
  }
  std::string Name() const override { return inner_->Name(); }

 private:
  ResolverPtr inner_;
};

ResolverPtr hostsFirst(ResolverPtr r) {
  return r ? std::make_shared<HostsFirst>(std::move(r)) : nullptr;
}

// The slots hold wrapped resolvers, so that a getter returns the same object until the slot
// is replaced (callers compare Direct() with Default()). Every change bumps the generation;
// each thread keeps the values it read with the generation they belong to, so a lookup reads
// one atomic instead of taking a lock every connection shares.
struct Slots {
  std::mutex mu;
  std::atomic<uint64_t> gen{1};
  ResolverPtr system = hostsFirst(SystemResolver());
  ResolverPtr def, proxy, direct;
};
Slots& slots() {
  static Slots s;
  return s;
}

struct cachedSlots {
  uint64_t gen = 0;
  ResolverPtr def, proxy, direct;
};

const cachedSlots& current() {
  thread_local cachedSlots c;
  uint64_t g = slots().gen.load(std::memory_order_acquire);
  if (c.gen != g) {
    std::lock_guard l(slots().mu);
    auto& s = slots();
    c.def = s.def ? s.def : s.system;
    c.proxy = s.proxy ? s.proxy : c.def;
    c.direct = s.direct ? s.direct : c.def;
    c.gen = s.gen.load(std::memory_order_relaxed);
  }
  return c;
}

void changed() { slots().gen.fetch_add(1, std::memory_order_acq_rel); }

std::atomic<bool> gIP4P{false};

}  // namespace

ResolverPtr SystemResolver() {
  static ResolverPtr r = std::make_shared<SystemResolverImpl>();
  return r;
}

ResolverPtr Default() { return current().def; }
ResolverPtr ProxyServer() { return current().proxy; }
ResolverPtr Direct() { return current().direct; }

void SetSystem(ResolverPtr r) {
  auto w = hostsFirst(std::move(r));
  {
    std::lock_guard l(slots().mu);
    slots().system = std::move(w);
  }
  changed();
}
void SetDefault(ResolverPtr r) {
  auto w = hostsFirst(std::move(r));
  {
    std::lock_guard l(slots().mu);
    slots().def = std::move(w);
  }
  changed();
}
void SetProxyServer(ResolverPtr r) {
  auto w = hostsFirst(std::move(r));
  {
    std::lock_guard l(slots().mu);
    slots().proxy = std::move(w);
  }
  changed();
}
void SetDirect(ResolverPtr r) {
  auto w = hostsFirst(std::move(r));
  {
    std::lock_guard l(slots().mu);
    slots().direct = std::move(w);
  }
  changed();
}

void SetIP4PEnabled(bool on) { gIP4P.store(on, std::memory_order_relaxed); }
bool IP4PEnabled() { return gIP4P.load(std::memory_order_relaxed); }

AddrPort LookupIP4P(const IpAddr& ip, uint16_t port) {
  if (!IP4PEnabled()) return AddrPort{ip, port};
  auto b = ip.As16();
  if (!ip.Is6() || b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return AddrPort{ip, port};
  AddrPort out{IpAddr::V4({b[12], b[13], b[14], b[15]}),
               static_cast<uint16_t>(b[10] << 8 | b[11])};
  log::Debugln("Convert IP4P address %s to %s", AddrPort{ip, port}.String(), out.String());
  return out;
}

void SetIPv6Disabled(bool disabled) { gIPv6Disabled.store(disabled, std::memory_order_relaxed); }
bool IPv6Disabled() { return gIPv6Disabled.load(std::memory_order_relaxed); }

net::awaitable<Result<IpAddr>> ResolveIPWithPrefer(const constant::Context& ctx,
                                                   const ResolverPtr& r, std::string host,
                                                   int prefer) {
  Family f = prefer == 1 ? Family::kV4 : prefer == 2 ? Family::kV6 : Family::kAny;
  auto ips = co_await r->LookupIP(ctx, host, f);
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(Errorf("%w: %s", kErrIPNotFound, host));
  if (prefer == 0) co_return ips->front();
  // A uniformly random address of the wanted family (the other one when there is none), so
  // that connections spread over every address a name has.
  bool want4 = prefer != 2 && prefer != 4;
  std::vector<const IpAddr*> pick;
  for (const auto& ip : *ips) {
    if (ip.Is4() == want4) pick.push_back(&ip);
  }
  if (pick.empty()) {
    for (const auto& ip : *ips) pick.push_back(&ip);
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> d(0, pick.size() - 1);
  co_return *pick[d(rng)];
}

}  // namespace korvel::resolver
