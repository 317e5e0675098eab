// The DHCP client: the DNS servers the network of one interface announces, asked with a
// DHCPINFORM on that interface (from port 68, bound to the device, the reply matched by its
// transaction id). The interface is looked at every 20 s at most; the servers are asked for
// again after an hour or when the interface's IPv4 prefix changed. Queries go to the
// discovered servers (UDP, port 53, bound to the interface) through a batch exchange.

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"
#include "dns/client.hpp"
#include "dns/dhcp.hpp"
#include "dns/system.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::dns {

namespace detail {
// The first duration is the least time between two looks at the interface, the second the time
// between two discoveries, as check() unpacks them.
std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration>
DHCPTimings();
}

namespace {

// Errors come back as values in a tuple instead of exceptions, so a cancelled wait or receive is
// an ordinary result here.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kDiscoveryLimit = std::chrono::seconds(60);

struct ifaceInfo {
  std::array<uint8_t, 4> Addr{};
  Prefix Net;
  std::vector<uint8_t> MAC;
};

// The interface's first IPv4 address with its prefix, and its hardware address.
Result<ifaceInfo> lookInterface(const std::string& name) {
  if (if_nametoindex(name.c_str()) == 0) {
    return Fail(Errorf("route ip+net: no such network interface %s", name));
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("interface %s: %s", name, std::strerror(errno)));
  ifaceInfo info;
  bool have = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists one entry per address, and an entry may have no address at all.
    if (!i->ifa_addr || name != i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET && !have) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      auto* m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask);
      std::memcpy(info.Addr.data(), &a->sin_addr, 4);
      // The prefix length is the number of set bits in the netmask, 24 for a /24; without a
      // netmask the address counts as a single host. Masking the prefix means that a new address
      // in the same network does not look like a network change to check().
      int bits = m ? __builtin_popcount(ntohl(m->sin_addr.s_addr)) : 32;
      info.Net = Prefix{IpAddr::V4(info.Addr), bits}.Masked();
      have = true;
    } else if (i->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
      info.MAC.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    }
  }
  freeifaddrs(list);
  if (!have) return Fail(Errorf("interface %s has no IPv4 address", name));
  return info;
}

// One DHCPINFORM exchange on the interface: the DNS servers of the DHCPACK.
net::awaitable<Result<std::vector<IpAddr>>> inform(std::string name,
                                                   std::chrono::steady_clock::time_point until) {
  auto info = lookInterface(name);
  if (!info) co_return Fail(info.error());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Fail(Errorf("dhcp socket: %s", std::strerror(errno)));
  // SO_BROADCAST is required for sending to the broadcast address. SO_REUSEADDR is set before
  // bind(), where it takes effect.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size())) != 0) {
    // errno is saved first because close() may overwrite it.
    int e = errno;
    ::close(fd);
    co_return Fail(Errorf("dhcp bind to %s: %s", name, std::strerror(e)));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(68);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int e = errno;
    ::close(fd);
    co_return Fail(Errorf("dhcp listen on %s port 68: %s", name, std::strerror(e)));
  }
  auto ex = co_await net::this_coro::executor;
  net::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  // From a successful assign on, sock owns the descriptor and closes it on every return; until
  // then each failure path closes fd by hand.
  sock.assign(net::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(Errorf("dhcp socket: %s", ec.message()));
  }
  // One transaction id serves all the sends, so a late reply to an earlier request is still
  // accepted.
  uint32_t xid = std::random_device{}();
  auto msg = BuildDHCPInform(xid, info->Addr, info->MAC);
  net::ip::udp::endpoint server(net::ip::address_v4::broadcast(), 67);
  platform::Watchdog dog(ex);
  std::vector<uint8_t> buf(1500);
  // The wait doubles up to 16 s. With a 60 s limit and no answer, requests go out at about 0, 2,
  // 6, 14, 30 and 46 s, and the last wait is cut short at 60 s.
  auto wait = std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    auto [se, sn] = co_await sock.async_send_to(net::buffer(msg), server, kTuple);
    if (se) co_return Fail(Errorf("dhcp send on %s: %s", name, se.message()));
    // An absolute time, so unrelated packets that restart the inner loop do not postpone the next
    // send.
    auto resend = std::min(std::chrono::steady_clock::now() + wait, until);
    wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(16));
    for (;;) {
      // The watchdog cancels the receive, which then ends with operation_aborted; that is the
      // signal to send again rather than a failure.
      dog.Arm(resend, [&sock] {
        boost::system::error_code ignored;
        sock.cancel(ignored);
      });
      net::ip::udp::endpoint from;
      auto [re, rn] = co_await sock.async_receive_from(net::buffer(buf), from, kTuple);
      dog.Disarm();
      if (re == net::error::operation_aborted) break;  // time to send again
      if (re) co_return Fail(Errorf("dhcp receive on %s: %s", name, re.message()));
      auto reply = ParseDHCPReply(std::span<const uint8_t>(buf.data(), rn));
      // Port 68 also receives replies meant for other clients of this host; those are skipped and
      // the wait goes on.
      if (!reply || reply->Xid != xid || reply->Type != kDHCPAck) continue;
      if (reply->DNS.empty()) co_return Fail(Errorf("dhcp: no DNS servers announced on %s", name));
      co_return reply->DNS;
    }
  }
  co_return Fail(Errorf("dhcp: no answer on %s: %w", name, kErrDeadlineExceeded));
}

// Queries drive everything: ExchangeContext calls check(), which may spawn discover(), and then
// waits until discover() publishes clients or an error. State shared between the two is guarded by
// mu_. Objects must be owned by a shared_ptr, since check() calls shared_from_this().
class dhcpClient final : public Client, public std::enable_shared_from_this<dhcpClient> {
 public:
  explicit dhcpClient(std::string iface) : iface_(std::move(iface)) {}

  // There is nothing to join until a discovery has succeeded, and a failed one empties the list
  // again.
  std::string Address() const override {
    std::lock_guard l(mu_);
    return JoinComma(addrs_);
  }

  void ResetConnection() override {
    std::lock_guard l(mu_);
    for (auto& c : clients_) c->ResetConnection();
  }

  net::awaitable<Result<Msg>> ExchangeContext(const Ctx& ctx, const ldns_struct_pkt& m) override {
    auto ex = co_await net::this_coro::executor;
    check(ex);
    std::vector<ClientPtr> clients;
    // Goes round again after each wake-up, because the outcome is read from the fields and not
    // carried by the timer.
    for (;;) {
      std::shared_ptr<net::steady_timer> wake;
      {
        std::lock_guard l(mu_);
        if (ifaceErr_) co_return Fail(*ifaceErr_);
        // Clients from an earlier discovery stay in use while a new one runs, so a refresh does
        // not hold up queries.
        if (!clients_.empty() || err_) {
          if (err_) co_return Fail(*err_);
          // Copied under the lock, so a discovery may replace clients_ while this batch is still
          // running on the old ones.
          clients = clients_;
          break;
        }
        wake = std::make_shared<net::steady_timer>(ex);
        // Registered under the same lock that found no result, so discover() cannot publish in
        // between without seeing this waiter.
        waiters_.push_back(wake);
      }
      if (ctx.Done()) co_return Fail(ctx.Err());
      wake->expires_at(ctx.Deadline);
      // Ends at the deadline or when discover() cancels the timer; the check of ctx afterwards
      // tells the two apart.
      co_await wake->async_wait(kTuple);
      if (ctx.Done()) co_return Fail(ctx.Err());
    }
    auto r = co_await BatchExchange(ctx, std::move(clients), m);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->Answer);
  }

 private:
  // Looks at the interface when due and starts a discovery when the servers are due or the
  // prefix changed.
  void check(const net::any_io_executor& ex) {
    auto [checkEvery, rediscover] = detail::DHCPTimings();
    auto now = std::chrono::steady_clock::now();
    std::lock_guard l(mu_);
    // Most queries leave here. With a 20 s interval, a look at t=0 lets queries until t=20 reuse
    // its outcome, including a stored interface error.
    if (checked_ && now < nextCheck_) return;
    checked_ = true;
    nextCheck_ = now + checkEvery;
    auto info = lookInterface(iface_);
    if (!info) {
      ifaceErr_ = info.error();
      // The servers and the discovery time are left alone, so an interface that comes back with
      // the same prefix goes on with the servers it had.
      return;
    }
    ifaceErr_.reset();
    if (discovered_ && now < nextDiscovery_ && prefix_ == info->Net) return;
    discovered_ = true;
    nextDiscovery_ = now + rediscover;
    prefix_ = info->Net;
    if (running_) return;
    running_ = true;
    // The coroutine receives a shared_ptr, which keeps the client alive until the discovery has
    // finished.
    net::co_spawn(ex, discover(shared_from_this()), log::Detached("[DNS] discover"));
  }

  static net::awaitable<void> discover(std::shared_ptr<dhcpClient> self) {
    auto servers = co_await inform(self->iface_, std::chrono::steady_clock::now() + kDiscoveryLimit);
    std::vector<ClientPtr> clients;
    std::vector<std::string> addrs;
    std::optional<Error> err;
    if (servers) {
      for (const auto& ip : *servers) {
        NameServer ns;
        ns.Addr = AddrPort{ip, 53}.String();
        ns.ProxyName = self->iface_;
        // The servers are IP literals, so the default environment without a name resolver is
        // enough.
        auto c = NewClient(ns, ClientEnv{});
        // A server whose client cannot be built is left out of both lists, which keeps them
        // matched.
        if (!c) continue;
        clients.push_back(*c);
        addrs.push_back(ns.Addr);
      }
    } else {
      err = servers.error();
      log::Warnln("[DNS] dhcp://%s: %s", self->iface_, *err);
    }
    std::vector<std::shared_ptr<net::steady_timer>> wake;
    {
      std::lock_guard l(self->mu_);
      self->running_ = false;
      self->clients_ = std::move(clients);
      self->addrs_ = std::move(addrs);
      // A success stores nullopt here and so clears the error of an earlier discovery.
      self->err_ = err;
      wake.swap(self->waiters_);
    }
    for (auto& w : wake) {
      // Each timer is cancelled on its own executor, since timers must not be used from two
      // threads at once. The post also runs after the waiter has reached async_wait, so the cancel
      // is not lost.
      net::post(w->get_executor(), [w] { w->cancel(); });
    }
  }

  std::string iface_;
  mutable std::mutex mu_;
  bool checked_ = false;
  std::chrono::steady_clock::time_point nextCheck_;
  bool discovered_ = false;
  std::chrono::steady_clock::time_point nextDiscovery_;
  Prefix prefix_;
  // Set by check() and cleared by discover(), both under mu_, so that one discovery runs at a
  // time.
  bool running_ = false;
  std::vector<ClientPtr> clients_;
  std::vector<std::string> addrs_;
  std::optional<Error> err_;       // of the last discovery
  std::optional<Error> ifaceErr_;  // of the last look at the interface
  std::vector<std::shared_ptr<net::steady_timer>> waiters_;
};

}  // namespace

namespace detail {

Result<ClientPtr> NewDHCPClient(const NameServer& ns, const ClientEnv&) {
  if (ns.Addr.empty()) return Fail(Error("dhcp nameserver without an interface"));
  return ClientPtr(std::make_shared<dhcpClient>(ns.Addr));
}

}  // namespace detail

}  // namespace korvel::dns
