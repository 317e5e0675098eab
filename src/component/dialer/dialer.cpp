/*
 * Opens TCP connections and UDP sockets, combining each call's Options with process-wide settings.
 * DialContext parses and resolves an address, then DialAddrs filters the results by family and
 * picks a strategy: one attempt, one after another, all at once, or IPv4 against IPv6. The
 * strategies all connect through dialOne. Races run on a strand of their own around a shared Race
 * object, and the winning socket is then moved to the caller's executor. Settings are replaced as
 * a whole, so a dial keeps the snapshot it began with.
 */
#include "component/dialer/dialer.hpp"

#include <atomic>

#include <sys/socket.h>

#include <cerrno>

#include <unistd.h>

#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/format.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/deadline_list.hpp"
#include "platform/net/net.hpp"
#include "platform/net/socket.hpp"

namespace korvel::dialer {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using constant::Context;

namespace {

// Guards the gSettings pointer alone: readers copy the shared_ptr under the lock and then read the
// const Settings without it.
std::mutex gSettingsMu;
std::shared_ptr<const Settings> gSettings = std::make_shared<Settings>();

struct DialResult {
  Result<tcp::socket> Sock;
  // False marks a result of the family that is not preferred, which dualStackOnStrand holds back
  // for a while.
  bool Primary = true;
};

std::string ipText(const IpAddr& ip, uint16_t port) { return AddrPort{ip, port}.String(); }

// Runs before connect or bind. Keepalive, no-delay and fast open are best effort and their
// failures are ignored, while a failure to find or bind the interface or to set the mark fails the
// call. dst may be invalid, as for a UDP socket with no known remote; the finder is not asked
// then.
Status applyOptions(int fd, const IpAddr& dst, const Options& opts, const Settings& set,
                    bool stream) {
  if (stream) {
    if (set.DisableKeepAlive) {
      (void)platform::SetKeepAlive(fd, false, {}, {});
    } else {
      (void)platform::SetKeepAlive(fd, true, set.KeepAliveIdle, set.KeepAliveInterval);
    }
    (void)platform::SetNoDelay(fd, true);
  }
  // The call's own name wins over the default, and the finder is asked only when both are empty.
  std::string iface = !opts.InterfaceName.empty() ? opts.InterfaceName : set.DefaultInterface;
  if (iface.empty() && set.InterfaceFinder && dst.IsValid()) {
    auto found = set.InterfaceFinder(dst);
    if (!found) return Fail(found.error());
    iface = *found;
  }
  // Loopback, link-local, unspecified and multicast destinations are never bound: they are
  // not reachable through another interface anyway. The interface must exist all the same:
  // a name that names none fails the dial whatever the destination.
  bool local = dst.IsValid() && (dst.IsLoopback() || dst.IsLinkLocalUnicast() ||
                                 dst.IsUnspecified() || dst.IsMulticast());
  if (!iface.empty() && local) {
    if (auto idx = platform::InterfaceIndex(iface); !idx) return Fail(idx.error());
  }
  if (!iface.empty() && !local) {
    if (auto s = platform::BindToDevice(fd, iface); !s) {
      return Fail(Errorf(dst.Is4() ? "bind4: %w" : "bind6: %w", s.error()));
    }
  }
  // Zero means not set, so a call with mark 0 takes the default mark.
  int mark = opts.RoutingMark != 0 ? opts.RoutingMark : set.DefaultRoutingMark;
  if (mark != 0) {
    if (auto s = platform::SetMark(fd, static_cast<uint32_t>(mark)); !s) return s;
  }
  if (stream && opts.TFO && platform::FastOpenClientSupported()) {
    (void)platform::SetFastOpenConnect(fd);
  }
  return Ok();
}

// A destination whose handshake the kernel runs inside the connect call. Only loopback is
// asked about: the host's other addresses would cost a lookup per dial, and missing one only
// costs the readiness wait that any other destination needs.
bool onThisHost(const IpAddr& ip) { return ip.IsLoopback(); }

// One connection attempt to one address.
net::awaitable<Result<tcp::socket>> dialOne(Context ctx, IpAddr ip, uint16_t port,
                                            Options opts, std::shared_ptr<const Settings> set,
                                            tcp::endpoint* connected = nullptr) {
  auto ex = co_await net::this_coro::executor;
  // The conversion may replace both address and port, so it comes before the endpoint, the socket
  // options and the error texts are made from them.
  if (resolver::IP4PEnabled()) {
    AddrPort conv = resolver::LookupIP4P(ip, port);
    ip = conv.Addr;
    port = conv.Port;
  }
  tcp::endpoint ep(ToAsio(ip), port);
  tcp::socket sock(ex);
  // Zero means plain TCP. If the multipath socket cannot be opened, the second open tries again
  // without it, so lack of support does not by itself fail the dial.
  int mptcp = opts.MPTCP ? platform::MultipathTCPProtocol() : 0;
  boost::system::error_code ec = platform::OpenStream(sock, ep.protocol(), mptcp);
  if (ec && mptcp != 0) ec = platform::OpenStream(sock, ep.protocol());
  if (ec) co_return Fail(Error(Sprintf("dial tcp %s: %s", ipText(ip, port), ec.message()), ec));
  // The device and the mark must be set before connect, which already sends the first packet.
  if (auto s = applyOptions(sock.native_handle(), ip, opts, *set, true); !s) {
    co_return Fail(s.error());
  }
  // One connect, its end awaited as writability (async_connect would poll the socket once
  // more before reading the result). A destination on this host has usually answered before
  // connect returns (the handshake runs inside the call): asking once more then finds the
  // connection made, with no wait, registration or timer. Elsewhere the answer takes a round
  // trip, so the wait comes at once.
  boost::system::error_code cec;
  const int fd = sock.native_handle();
  bool pending = false;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    // EINTR counts as under way too: an interrupted connect carries on in the kernel, and its
    // outcome is collected later.
    if (errno == EINPROGRESS || errno == EINTR) {
      pending = true;
      if (onThisHost(ip)) {
        // A repeated connect reports on the first one. Zero or EISCONN means connected; EALREADY,
        // EINPROGRESS or EINTR means still under way, so the wait below is needed; another errno
        // is the attempt's own failure.
        pending = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0;
        if (pending && errno != EALREADY && errno != EINPROGRESS && errno != EINTR) {
          pending = false;
          if (errno != EISCONN) cec.assign(errno, boost::system::system_category());
        }
      }
    } else {
      cec.assign(errno, boost::system::system_category());
    }
  }
  // On the caller's strand (DialAddrs makes sure of it): the watchdog's cancel and the
  // wait are serialised, and it is disarmed before the socket leaves this frame.
  platform::ListedWatchdog dog(ex);
  if (pending) {
    // At the deadline the cancel ends the wait below with an error, and Fired() later tells this
    // case from a real connect failure.
    dog.Arm(ctx.Deadline, [&sock] {
      boost::system::error_code e;
      sock.cancel(e);
    });
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_write,
                                          net::as_tuple(net::use_awaitable));
    cec = wec;
    if (!cec) {
      // Writability only says that the connect has ended. SO_ERROR holds the outcome, for example
      // ECONNREFUSED, and zero means connected.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) cec.assign(err, boost::system::system_category());
    }
    dog.Disarm();
  }
  // Both conditions are needed: a connection that was made just as the deadline passed has no
  // error and is still returned.
  if (cec && dog.Fired()) {
    co_return Fail(Error(Sprintf("dial tcp %s: i/o timeout", ipText(ip, port)),
                         boost::system::error_code(net::error::timed_out)));
  }
  if (cec) {
    co_return Fail(Error(Sprintf("dial tcp %s: connect: %s", ipText(ip, port), cec.message()),
                         cec));
  }
  // Written on success only, with the address after any IP4P conversion. The pointer is used after
  // suspensions, so its target must outlive the attempt.
  if (connected != nullptr) *connected = ep;
  co_return std::move(sock);
}

// Tries the addresses in order and returns the first success. The context is checked after each
// failure and not before the first attempt, so one address is tried even when it has already
// expired.
net::awaitable<Result<tcp::socket>> serialDial(Context ctx, std::vector<IpAddr> ips,
                                               uint16_t port, Options opts,
                                               std::shared_ptr<const Settings> set) {
  if (ips.empty()) co_return Fail(kErrNoIPAddress);
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dialOne(ctx, ip, port, opts, set);
    if (r) co_return r;
    errs.push_back(r.error());
    if (ctx.Expired()) break;
  }
  // A lone error is returned as it is; several are joined in the order of the attempts.
  if (errs.size() == 1) co_return Fail(errs.front());
  co_return Fail(Error::Join(std::move(errs)));
}

// Shared between the waiting caller and its attempt tasks; all on one strand.
struct Race {
  explicit Race(const net::any_io_executor& ex) : Wake(ex) {}
  net::steady_timer Wake;
  std::vector<DialResult> Arrived;
  // Attempts started but not yet reported. It is raised before each co_spawn and lowered in post,
  // so zero means that no further result can come.
  int Pending = 0;
  bool Done = false;  // nobody waits any more: late successes are closed
  // Queues the result and wakes the waiter by cancelling its timer wait. A cancel with no wait
  // outstanding does nothing, which is why the waiters drain Arrived before they sleep.
  void post(DialResult r) {
    --Pending;
    if (Done) {
      if (r.Sock) {
        boost::system::error_code ec;
        r.Sock->close(ec);
      }
      return;
    }
    Arrived.push_back(std::move(r));
    Wake.cancel();
  }
};

using Strategy = net::awaitable<Result<tcp::socket>> (*)(Context, std::vector<IpAddr>, uint16_t,
                                                         Options, std::shared_ptr<const Settings>);

using Boxed = std::optional<Result<tcp::socket>>;

// The attempts of a race are coroutine functions taking everything by value: a detached
// task must own what it uses.
// A racer that ends by an exception still reports (as a failed dial), so the race is not left
// waiting for it.
Result<tcp::socket> escapedDial() {
  // Must be called from inside a catch block, since std::current_exception is null elsewhere.
  return Fail(Error("dial: " + log::ExceptionText(std::current_exception())));
}

// The shared_ptr keeps the Race alive after its waiter has returned, so a late attempt still finds
// Done set and has its socket closed.
net::awaitable<void> raceOne(std::shared_ptr<Race> race, Context ctx, IpAddr ip, uint16_t port,
                             Options opts, std::shared_ptr<const Settings> set) {
  Result<tcp::socket> r = Fail(kErrNoIPAddress);
  try {
    r = co_await dialOne(ctx, ip, port, opts, set);
  } catch (...) {
    r = escapedDial();
  }
  race->post(DialResult{std::move(r), true});
}

// Runs a whole strategy over one family's addresses and reports a single result for it, however
// many addresses were tried.
net::awaitable<void> raceFamily(std::shared_ptr<Race> race, Context ctx, std::vector<IpAddr> ips,
                                uint16_t port, Options opts, std::shared_ptr<const Settings> set,
                                Strategy inner, bool primary) {
  Result<tcp::socket> r = Fail(kErrNoIPAddress);
  try {
    r = co_await inner(ctx, std::move(ips), port, opts, set);
  } catch (...) {
    r = escapedDial();
  }
  race->post(DialResult{std::move(r), primary});
}

// Moves a socket made on a helper strand onto the caller's executor.
Result<tcp::socket> rehome(const net::any_io_executor& ex, Boxed boxed) {
  if (!boxed) return Fail(kErrNoIPAddress);
  if (!*boxed) return Fail(boxed->error());
  tcp::socket& s = **boxed;
  boost::system::error_code ec;
  // The protocol is needed for assign and is read before release, after which s no longer has a
  // descriptor to ask.
  auto proto = s.local_endpoint(ec).protocol();
  if (ec) proto = tcp::v4();
  // An asio socket stays with its executor, so the descriptor is taken out and given to a new
  // socket. From here until assign succeeds nothing owns fd, hence the explicit close on failure.
  int fd = s.release(ec);
  if (ec) return Fail(Error(Sprintf("dial: %s", ec.message()), ec));
  tcp::socket out(ex);
  out.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error(Sprintf("dial: %s", ec.message()), ec));
  }
  return out;
}

// Starts one racer for each address and returns the first success. It must run on a strand,
// because this loop and the racers share the Race without a lock.
net::awaitable<Boxed> parallelDialOnStrand(Context ctx, std::vector<IpAddr> ips,
                                                         uint16_t port, Options opts,
                                                         std::shared_ptr<const Settings> set) {
  auto ex = co_await net::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  for (const auto& ip : ips) {
    ++race->Pending;
    net::co_spawn(ex, raceOne(race, ctx, ip, port, opts, set), log::Detached("[Dialer] racer"));
  }
  std::vector<Error> errs;
  for (;;) {
    while (!race->Arrived.empty()) {
      DialResult r = std::move(race->Arrived.front());
      race->Arrived.erase(race->Arrived.begin());
      if (r.Sock) {
        // Racers still running see Done in post and close their own sockets; the ones that have
        // already reported are closed here, since nobody else will take them.
        race->Done = true;
        for (auto& rest : race->Arrived) {
          if (rest.Sock) {
            boost::system::error_code ec;
            rest.Sock->close(ec);
          }
        }
        race->Arrived.clear();
        co_return Boxed(Result<tcp::socket>(std::move(r.Sock)));
      }
      errs.push_back(r.Sock.error());
    }
    // Tested after Arrived has been drained, so the last result is handled before the loop ends.
    if (race->Pending == 0) break;
    // With an expiry at the maximum the timer is a plain signal that post raises by cancelling it.
    // On the strand no racer can run between the checks above and the start of the wait, so no
    // wake-up is missed.
    race->Wake.expires_at(net::steady_timer::time_point::max());
    co_await race->Wake.async_wait(net::as_tuple(net::use_awaitable));
  }
  race->Done = true;
  if (errs.size() == 1) co_return Boxed(Result<tcp::socket>(Fail(errs.front())));
  co_return Boxed(Result<tcp::socket>(Fail(Error::Join(std::move(errs)))));
}

net::awaitable<Result<tcp::socket>> parallelDial(Context ctx, std::vector<IpAddr> ips,
                                                 uint16_t port, Options opts,
                                                 std::shared_ptr<const Settings> set) {
  if (ips.empty()) co_return Fail(kErrNoIPAddress);
  if (ips.size() == 1) co_return co_await dialOne(ctx, ips[0], port, opts, set);
  auto ex = co_await net::this_coro::executor;
  // co_spawn needs a default value to hand over beside an exception, and a tcp::socket has no
  // default constructor; the optional in Boxed supplies an empty one.
  Boxed r = co_await net::co_spawn(net::make_strand(ex),
                                   parallelDialOnStrand(ctx, std::move(ips), port, opts, set),
                                   net::use_awaitable);
  co_return rehome(ex, std::move(r));
}

// Races the two families. A primary success wins at once, while a secondary one is kept as a
// fallback until a tick passes or both racers have reported. Prefer 4 makes IPv6 secondary and 6
// makes IPv4 secondary; with other values both are primary, so the first success wins.
net::awaitable<Boxed> dualStackOnStrand(Context ctx, std::vector<IpAddr> v4,
                                                      std::vector<IpAddr> v6, uint16_t port,
                                                      Options opts,
                                                      std::shared_ptr<const Settings> set,
                                                      Strategy inner) {
  auto ex = co_await net::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  bool v4Primary = opts.Prefer != 6;
  bool v6Primary = opts.Prefer != 4;
  auto start = [&](std::vector<IpAddr> ips, bool primary) {
    ++race->Pending;
    net::co_spawn(ex, raceFamily(race, ctx, std::move(ips), port, opts, set, inner, primary),
                  log::Detached("[Dialer] racer"));
  };
  start(std::move(v4), v4Primary);
  start(std::move(v6), v6Primary);
  std::vector<Error> errs;
  std::optional<tcp::socket> fallback;
  // Ticks run from the start of the race, not from the fallback's arrival. A fallback that arrives
  // at 100 ms is returned at the 300 ms tick; one that arrives at 350 ms waits until about 600 ms.
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto finish = [&](tcp::socket s) {
    // Set before the winner is handed out, so that a slower family's later success is closed in
    // post.
    race->Done = true;
    for (auto& rest : race->Arrived) {
      if (rest.Sock) {
        boost::system::error_code ec;
        rest.Sock->close(ec);
      }
    }
    race->Arrived.clear();
    return s;
  };
  for (;;) {
    while (!race->Arrived.empty()) {
      DialResult r = std::move(race->Arrived.front());
      race->Arrived.erase(race->Arrived.begin());
      if (r.Sock) {
        if (r.Primary) {
          if (fallback) {
            boost::system::error_code ec;
            fallback->close(ec);
          }
          co_return Boxed(Result<tcp::socket>(finish(std::move(*r.Sock))));
        }
        if (!fallback) {
          fallback = std::move(*r.Sock);
        } else {
          boost::system::error_code ec;
          r.Sock->close(ec);
        }
        continue;
      }
      Error e = Errorf("connect failed: %w", r.Sock.error());
      // Puts the preferred family's error first in the joined error. If both are primary, the
      // later failure comes first.
      if (r.Primary) {
        errs.insert(errs.begin(), e);
      } else {
        errs.push_back(e);
      }
    }
    // With no racer left there is nothing to hold a fallback back for, so it is returned below
    // without waiting for the tick.
    if (race->Pending == 0) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      if (fallback) co_return Boxed(Result<tcp::socket>(finish(std::move(*fallback))));
      nextTick = now + std::chrono::milliseconds(300);
    }
    // The wait ends at the tick or when post cancels it. Either way the loop drains Arrived first,
    // so a primary success that is already queued beats the fallback.
    race->Wake.expires_at(nextTick);
    co_await race->Wake.async_wait(net::as_tuple(net::use_awaitable));
  }
  race->Done = true;
  if (fallback) co_return Boxed(Result<tcp::socket>(std::move(*fallback)));
  if (errs.size() == 1) co_return Boxed(Result<tcp::socket>(Fail(errs.front())));
  co_return Boxed(Result<tcp::socket>(Fail(Error::Join(std::move(errs)))));
}

net::awaitable<Result<tcp::socket>> dualStack(Context ctx, std::vector<IpAddr> ips, uint16_t port,
                                              Options opts, std::shared_ptr<const Settings> set,
                                              Strategy inner) {
  std::vector<IpAddr> v4, v6;
  // Keeps the given order within each family. With one family missing there is nothing to prefer,
  // and the inner strategy runs without a race between families.
  for (const auto& ip : ips) (ip.Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return Fail(kErrNoIPAddress);
  if (v4.empty()) co_return co_await inner(ctx, std::move(v6), port, opts, set);
  if (v6.empty()) co_return co_await inner(ctx, std::move(v4), port, opts, set);
  auto ex = co_await net::this_coro::executor;
  Boxed r = co_await net::co_spawn(
      net::make_strand(ex),
      dualStackOnStrand(ctx, std::move(v4), std::move(v6), port, opts, set, inner),
      net::use_awaitable);
  co_return rehome(ex, std::move(r));
}

// Family 0 means either one. On an unknown name family is left untouched. TCP and UDP names are
// accepted alike, so a caller that cares must check the prefix itself.
bool parseNetwork(std::string_view network, int& family) {
  if (network == "tcp" || network == "udp") {
    family = 0;
  } else if (network == "tcp4" || network == "udp4") {
    family = 4;
  } else if (network == "tcp6" || network == "udp6") {
    family = 6;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void SetSettings(Settings s) {
  auto p = std::make_shared<const Settings>(std::move(s));
  std::lock_guard l(gSettingsMu);
  gSettings = std::move(p);
}

std::shared_ptr<const Settings> CurrentSettings() {
  std::lock_guard l(gSettingsMu);
  return gSettings;
}

net::ip::address ToAsio(const IpAddr& ip) {
  if (ip.Is4()) return net::ip::address_v4(ip.As4());
  return net::ip::address_v6(ip.As16());
}

IpAddr FromAsio(const net::ip::address& a) {
  if (a.is_v4()) return IpAddr::V4(a.to_v4().to_bytes());
  // A dual-stack socket reports IPv4 peers as mapped addresses; unmapping makes them compare equal
  // to plain IPv4 ones.
  return IpAddr::V6(a.to_v6().to_bytes()).Unmap();
}

namespace {

net::awaitable<Result<tcp::socket>> dialAddrs(Context ctx, int family, std::vector<IpAddr> ips,
                                              uint16_t port, Options opts) {
  auto set = CurrentSettings();
  for (auto& ip : ips) ip = ip.Unmap();
  if (family != 0) {
    // This may leave no address at all; the strategies then fail with kErrNoIPAddress.
    std::erase_if(ips, [&](const IpAddr& ip) { return family == 4 ? !ip.Is4() : !ip.Is6(); });
  }
  // One address (most dials): every strategy comes down to one attempt.
  if (ips.size() == 1) co_return co_await dialOne(ctx, ips[0], port, opts, set, opts.Connected);
  if (family != 0) {
    if (set->TCPConcurrent) co_return co_await parallelDial(ctx, std::move(ips), port, opts, set);
    co_return co_await serialDial(ctx, std::move(ips), port, opts, set);
  }
  // Without a preference, all addresses of both families race as one group. With one, the
  // addresses race within their family and dualStack chooses between the two results.
  if (set->TCPConcurrent && opts.Prefer == 0) {
    co_return co_await parallelDial(ctx, std::move(ips), port, opts, set);
  }
  co_return co_await dualStack(ctx, std::move(ips), port, opts, set,
                               set->TCPConcurrent ? &parallelDial : &serialDial);
}

net::awaitable<Boxed> boxedDialAddrs(Context ctx, int family, std::vector<IpAddr> ips,
                                     uint16_t port, Options opts) {
  co_return Boxed(co_await dialAddrs(ctx, family, std::move(ips), port, std::move(opts)));
}

}  // namespace

// ctx and opts are references that are read after a suspension, so the caller must keep them alive
// until the dial has ended.
net::awaitable<Result<tcp::socket>> DialAddrs(const Context& ctx, std::string_view network,
                                              std::vector<IpAddr> ips, uint16_t port,
                                              const Options& opts) {
  int family = 0;
  if (!parseNetwork(network, family)) co_return Fail(kErrInvalidNetwork);
  // A Network of 4 or 6 in the options overrides the family in the name, even that of "tcp4" or
  // "tcp6".
  if (opts.Network == 4 || opts.Network == 6) family = opts.Network;
  auto ex = co_await net::this_coro::executor;
  // On a serialised executor the dial runs in place and its socket already belongs there.
  // Otherwise it runs on a new strand and the socket has to be moved back.
  if (platform::IsSerialised(ex)) {
    co_return co_await dialAddrs(ctx, family, std::move(ips), port, opts);
  }
  // Connection timeouts cancel the socket from a timer: both must run on one strand.
  Boxed r = co_await net::co_spawn(net::make_strand(ex),
                                   boxedDialAddrs(ctx, family, std::move(ips), port, opts),
                                   net::use_awaitable);
  co_return rehome(ex, std::move(r));
}

net::awaitable<Result<tcp::socket>> DialContext(const Context& ctx, std::string_view network,
                                                std::string_view address, const Options& opts) {
  int family = 0;
  if (!parseNetwork(network, family)) co_return Fail(kErrInvalidNetwork);
  if (opts.Network == 4 || opts.Network == 6) family = opts.Network;
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto& [host, portText] = *hp;
  uint32_t port = 0;
  // At most five characters, all digits, so stoul can neither throw nor overflow; 65536 gets
  // through here and is refused by the range test below.
  bool portOk = !portText.empty() && portText.size() <= 5;
  for (char c : portText) portOk = portOk && c >= '0' && c <= '9';
  if (portOk) port = static_cast<uint32_t>(std::stoul(portText));
  if (!portOk || port > 65535) {
    co_return Fail(Errorf("address %s: invalid port", std::string(address)));
  }
  resolver::ResolverPtr res = opts.Resolver ? opts.Resolver : resolver::ProxyServer();
  auto fam = family == 4 ? resolver::Family::kV4 : family == 6 ? resolver::Family::kV6
                                                               : resolver::Family::kAny;
  auto ips = co_await res->LookupIP(ctx, host, fam);
  if (!ips) co_return Fail(Errorf("dns resolve failed: %w", ips.error()));
  std::string net4 = family == 4 ? "tcp4" : family == 6 ? "tcp6" : "tcp";
  co_return co_await DialAddrs(ctx, net4, std::move(*ips), static_cast<uint16_t>(port), opts);
}

// Opens and binds a UDP socket but does not connect it. remote is used to choose the family and
// the interface, and an empty local means any address of the chosen family.
Result<udp::socket> ListenPacket(const net::any_io_executor& ex, std::string_view network,
                                 std::string_view local, const Options& opts,
                                 const AddrPort& remote) {
  int family = 0;
  if (!parseNetwork(network, family) || network.substr(0, 3) != "udp") {
    return Fail(kErrInvalidNetwork);
  }
  std::optional<AddrPort> bindAt;
  if (!local.empty()) {
    bindAt = AddrPort::Parse(local);
    if (!bindAt) return Fail(Errorf("listen udp %s: invalid address", std::string(local)));
  }
  udp::socket sock(ex);
  boost::system::error_code ec;
  // "udp" serves one session that may go on to destinations of either family, whatever the
  // first one was: a dual-stack socket (IPv4 destinations as mapped addresses), unless it is
  // bound to an IPv4 address or the host has no IPv6 and the destination is IPv4.
  bool v4 = family == 4 || (family == 0 && bindAt && bindAt->Addr.Unmap().Is4());
  sock.open(v4 ? udp::v4() : udp::v6(), ec);
  if (!ec && !v4 && family == 0) {
    boost::system::error_code oe;
    sock.set_option(net::ip::v6_only(false), oe);
    // Failing to clear v6-only matters only when the remote is not IPv6, since an IPv6 destination
    // needs no mapped addresses. The socket is closed so that the next block can open it again as
    // IPv4.
    if (oe && !remote.Addr.Is6()) {
      sock.close();
      ec = oe;
    }
  }
  if (ec && !v4 && family == 0 && !remote.Addr.Is6()) {
    v4 = true;
    sock.open(udp::v4(), ec);
  }
  if (ec) return Fail(Error(Sprintf("listen udp: %s", ec.message()), ec));
  // Address reuse has to be set before bind, which is where it takes effect.
  if (opts.AddrReuse) sock.set_option(net::socket_base::reuse_address(true), ec);
  auto set = CurrentSettings();
  IpAddr dst = remote.Addr;
  Options o = opts;
  if (dst.IsLoopback()) o.InterfaceName.clear();
  // The snapshot is const and shared with other dials, so the loopback changes go into a copy.
  // With the name, the default and the finder all cleared, applyOptions neither looks up nor binds
  // an interface, whereas a TCP dial to loopback still requires a configured one to exist.
  Settings s2 = *set;
  if (dst.IsLoopback()) {
    s2.DefaultInterface.clear();
    s2.InterfaceFinder = nullptr;
  }
  if (auto st = applyOptions(sock.native_handle(), dst, o, s2, false); !st) return Fail(st.error());
  // Port 0 lets the system pick a free port when no local address was given.
  udp::endpoint bindEp(v4 ? net::ip::address(net::ip::address_v4::any())
                          : net::ip::address(net::ip::address_v6::any()),
                       0);
  if (bindAt) {
    // An IPv4 socket cannot bind an address in IPv6 form, so a mapped local address is turned into
    // plain IPv4 first.
    bindEp = udp::endpoint(ToAsio(v4 ? bindAt->Addr.Unmap() : bindAt->Addr), bindAt->Port);
  }
  sock.bind(bindEp, ec);
  if (ec) return Fail(Error(Sprintf("listen udp: %s", ec.message()), ec));
  return sock;
}

namespace {
// Process-wide switches that the setters below only turn on. Relaxed order is enough because no
// other data is published through them.
std::atomic<bool> gQUICNoGSO{false}, gQUICNoECN{false};
}  // namespace

void SetQUICDisableGSO() { gQUICNoGSO.store(true, std::memory_order_relaxed); }
void SetQUICDisableECN() { gQUICNoECN.store(true, std::memory_order_relaxed); }
bool QUICDisableGSO() { return gQUICNoGSO.load(std::memory_order_relaxed); }
bool QUICDisableECN() { return gQUICNoECN.load(std::memory_order_relaxed); }

}  // namespace korvel::dialer
