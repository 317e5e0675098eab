#include "component/resolver/resolver.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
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

struct Slots {
  std::mutex mu;
  ResolverPtr def, proxy, direct;
};
Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

ResolverPtr SystemResolver() {
  static ResolverPtr r = std::make_shared<SystemResolverImpl>();
  return r;
}

ResolverPtr Default() {
  std::lock_guard l(slots().mu);
  return slots().def ? slots().def : SystemResolver();
}
ResolverPtr ProxyServer() {
  std::lock_guard l(slots().mu);
  return slots().proxy ? slots().proxy : (slots().def ? slots().def : SystemResolver());
}
ResolverPtr Direct() {
  std::lock_guard l(slots().mu);
  return slots().direct ? slots().direct : (slots().def ? slots().def : SystemResolver());
}
void SetDefault(ResolverPtr r) {
  std::lock_guard l(slots().mu);
  slots().def = std::move(r);
}
void SetProxyServer(ResolverPtr r) {
  std::lock_guard l(slots().mu);
  slots().proxy = std::move(r);
}
void SetDirect(ResolverPtr r) {
  std::lock_guard l(slots().mu);
  slots().direct = std::move(r);
}

net::awaitable<Result<IpAddr>> ResolveIPWithPrefer(const constant::Context& ctx,
                                                   const ResolverPtr& r, std::string host,
                                                   int prefer) {
  Family f = prefer == 1 ? Family::kV4 : prefer == 2 ? Family::kV6 : Family::kAny;
  auto ips = co_await r->LookupIP(ctx, host, f);
  if (!ips) co_return Fail(ips.error());
  if (prefer == 3 || prefer == 4) {
    for (const auto& ip : *ips) {
      if ((prefer == 3 && ip.Is4()) || (prefer == 4 && ip.Is6())) co_return ip;
    }
  }
  co_return ips->front();
}

}  // namespace korvel::resolver
