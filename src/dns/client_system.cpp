// The system client: the servers the operating system uses (resolv.conf), read again at
// most every 300 s. A server that disappears from the list is inactive and forgotten after
// 12 refreshes without it; with no active server the built-in ones are asked.

#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "common/format.hpp"
#include "dns/client.hpp"
#include "dns/system.hpp"
#include "log/log.hpp"

namespace korvel::dns {

namespace {

// Sends each query to the servers currently listed in the resolver file, or to two built-in ones
// when none is usable. A query first obtains a list of clients under the client's own lock, which
// re-reads the file if it is due, and then exchanges with that lock released. The free functions
// keep process-wide settings behind a second lock, which may be taken while the client's lock is
// held but never the other way round. Blacklist and listen address are consulted on every query,
// so changes to them need no refresh.
constexpr auto kRefresh = std::chrono::seconds(300);
constexpr int kForgetAfter = 12;

struct systemState {
  std::mutex mu;
  std::set<std::string> blacklist;
  std::optional<AddrPort> server;
  std::string resolvConf = "/etc/resolv.conf";
  std::chrono::steady_clock::duration dhcpCheck = std::chrono::seconds(20);
  std::chrono::steady_clock::duration dhcpRediscover = std::chrono::hours(1);
};

// Allocated on first use and never deleted, so it stays usable while other static objects are
// being destroyed.
systemState& state() {
  static systemState* s = new systemState();
  return *s;
}

std::string ipKey(std::string_view addr) {
  if (auto ip = IpAddr::Parse(addr)) return ip->Unmap().String();
  if (auto ap = AddrPort::Parse(addr)) return ap->Addr.Unmap().String();
  return std::string(addr);
}

bool isLocalAddress(const IpAddr& ip) {
  IpAddr u = ip.Unmap();
  if (u.IsLoopback() || u.IsUnspecified()) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // A match ends the loop through its condition, not a return, so the list is always freed below.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface entry may carry no address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &s->sin_addr, 4);
      found = IpAddr::V4(b) == u;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      // The address built from the raw bytes has no zone, so the zone of the other side is dropped
      // before comparing.
      found = IpAddr::V6(b) == u.WithZone("");
    }
  }
  freeifaddrs(list);
  return found;
}

class systemClient final : public Client {
 public:
  std::string Address() const override {
    std::lock_guard l(mu_);
    // Describes the list used by the latest query; before the first one it reads "system()".
    return Sprintf("system%s(%s)", usingDefault_ ? "[defaultNS]" : "", JoinComma(lastAddrs_));
  }

  void ResetConnection() override {
    std::lock_guard l(mu_);
    for (auto& [k, s] : servers_) s.Client->ResetConnection();
  }

  net::awaitable<Result<Msg>> ExchangeContext(const Ctx& ctx, const ldns_struct_pkt& m) override {
    // The list holds shared pointers, so a refresh that forgets a server meanwhile cannot destroy
    // a client still in use here.
    auto clients = current();
    auto r = co_await BatchExchange(ctx, std::move(clients), m);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->Answer);
  }

 private:
  struct server {
    IpAddr IP;
    ClientPtr Client;
    bool Active = true;
    int Absent = 0;
  };

  std::vector<ClientPtr> current() {
    std::lock_guard l(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!refreshed_ || now - lastRefresh_ > kRefresh) refreshLocked(now);
    std::vector<ClientPtr> out;
    std::vector<std::string> addrs;
    for (auto& [key, s] : servers_) {
      // Skipping our own listener on port 53 keeps a query from coming straight back to this
      // process.
      if (!s.Active || IsOwnServer(s.IP, 53) || IsSystemDnsBlacklisted(key)) continue;
      out.push_back(s.Client);
      addrs.push_back(AddrPort{s.IP, 53}.String());
    }
    usingDefault_ = out.empty();
    // Also reached when servers are known but every one was filtered out above.
    if (out.empty()) {
      for (const char* a : {"114.114.114.114:53", "8.8.8.8:53"}) {
        out.push_back(builtin(a));
        addrs.push_back(a);
      }
    }
    lastAddrs_ = std::move(addrs);
    return out;
  }

  ClientPtr builtin(const std::string& addr) {
    auto it = builtins_.find(addr);
    if (it != builtins_.end()) return it->second;
    NameServer ns;
    ns.Addr = addr;
    auto c = detail::NewPlainClient(ns, ClientEnv{});
    ClientPtr p = c ? *c : nullptr;
    builtins_[addr] = p;
    return p;
  }

  // The caller holds mu_. The first pass adds or revives listed servers, the second ages those not
  // seen.
  void refreshLocked(std::chrono::steady_clock::time_point now) {
    std::vector<IpAddr> list = ReadResolvConf();
    if (log::Wanted(log::Level::kDebug)) {
      std::vector<std::string> texts;
      for (const auto& ip : list) texts.push_back(ip.String());
      log::Debugln("[DNS] system dns update to %s", texts);
    }
    std::set<std::string> seen;
    for (const auto& ip : list) {
      std::string key = ip.String();
      // A blacklisted server is left out of seen, so it ages as if it had gone from the file.
      if (IsSystemDnsBlacklisted(key)) continue;
      seen.insert(key);
      auto it = servers_.find(key);
      if (it != servers_.end()) {
        // A server that returns before being forgotten keeps its existing client.
        it->second.Active = true;
        it->second.Absent = 0;
        continue;
      }
      NameServer ns;
      ns.Addr = AddrPort{ip, 53}.String();
      auto c = detail::NewPlainClient(ns, ClientEnv{});
      if (!c) continue;
      servers_[key] = server{ip, *c, true, 0};
    }
    bool anyActive = false;
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (!seen.count(it->first)) {
        it->second.Active = false;
        // Absences 1 to 12 keep the entry and the 13th in a row erases it. This counts refreshes,
        // not time: with no active server every query refreshes, so the count can rise quickly.
        if (++it->second.Absent > kForgetAfter) {
          it = servers_.erase(it);
          continue;
        }
      }
      anyActive = anyActive || it->second.Active;
      ++it;
    }
    // With nothing active the next use reads the list again.
    refreshed_ = anyActive;
    if (anyActive) lastRefresh_ = now;
  }

  mutable std::mutex mu_;
  std::map<std::string, server> servers_;
  std::map<std::string, ClientPtr> builtins_;
  bool refreshed_ = false;
  std::chrono::steady_clock::time_point lastRefresh_;
  bool usingDefault_ = false;
  std::vector<std::string> lastAddrs_;
};

}  // namespace

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard l(state().mu);
  for (const auto& a : addrs) state().blacklist.insert(ipKey(a));
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard l(state().mu);
  for (const auto& a : addrs) state().blacklist.erase(ipKey(a));
}

bool IsSystemDnsBlacklisted(std::string_view addr) {
  std::string k = ipKey(addr);
  std::lock_guard l(state().mu);
  return state().blacklist.count(k) != 0;
}

void SetServerListenAddress(std::optional<AddrPort> ap) {
  std::lock_guard l(state().mu);
  state().server = std::move(ap);
}

bool IsOwnServer(const IpAddr& ip, uint16_t port) {
  std::optional<AddrPort> srv;
  {
    std::lock_guard l(state().mu);
    srv = state().server;
  }
  if (!srv || srv->Port != port) return false;
  IpAddr a = srv->Addr.Unmap();
  if (a.IsUnspecified()) return isLocalAddress(ip);
  return a == ip.Unmap().WithZone("");
}

void SetResolvConfPath(std::string path) {
  std::lock_guard l(state().mu);
  state().resolvConf = std::move(path);
}

// Returns unique addresses in file order. A file that cannot be opened gives an empty list, which
// makes all known servers inactive at the next refresh.
std::vector<IpAddr> ReadResolvConf() {
  std::string path;
  {
    std::lock_guard l(state().mu);
    path = state().resolvConf;
  }
  std::vector<IpAddr> out;
  std::ifstream f(path);
  std::string line;
  static const Prefix kSiteLocal = *Prefix::Parse("fec0::/10");
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key != "nameserver") continue;
    auto ip = IpAddr::Parse(value);
    if (!ip) continue;
    IpAddr u = ip->Unmap();
    // Site-local addresses are dropped: fec0::1 is skipped, while link-local fe80::1 lies outside
    // the prefix and stays.
    if (u.Is6() && kSiteLocal.Contains(u.WithZone(""))) continue;
    bool dup = false;
    for (const auto& o : out) dup = dup || o == u;
    if (!dup) out.push_back(u);
  }
  return out;
}

void SetDHCPTimings(std::chrono::steady_clock::duration check,
                    std::chrono::steady_clock::duration rediscover) {
  std::lock_guard l(state().mu);
  state().dhcpCheck = check;
  state().dhcpRediscover = rediscover;
}

namespace detail {

// Both values are read under one lock, so they always come from the same SetDHCPTimings call.
std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration>
DHCPTimings() {
  std::lock_guard l(state().mu);
  return {state().dhcpCheck, state().dhcpRediscover};
}

Result<ClientPtr> NewSystemClient(const NameServer&, const ClientEnv&) {
  return ClientPtr(std::make_shared<systemClient>());
}

}  // namespace detail

}  // namespace korvel::dns
