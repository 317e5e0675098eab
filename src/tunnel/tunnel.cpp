#include "tunnel/tunnel.hpp"

#include <strings.h>

#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/conn.hpp"
#include "component/process/process.hpp"
#include "adapter/proxy/proxy.hpp"
#include "adapter/outbound/outbound.hpp"
#include "common/format.hpp"
#include "common/snapshot_cell.hpp"
#include "component/dialer/dialer.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "component/resolver/hosts.hpp"
#include "component/resolver/mapper.hpp"
#include "component/resolver/resolver.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/net.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace korvel::tunnel {

using constant::AdapterType;
using constant::Context;
using constant::Metadata;
using constant::MetadataPtr;
using constant::NetWork;
using constant::ProxyPtr;
using constant::RulePtr;
using constant::UDPPacket;
namespace C = constant;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr size_t kWorkerQueue = 64;
constexpr size_t kSenderQueue = 128;

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A record printed with every field as name and value, for the "not valid" warnings.
std::string describe(const Metadata& m) {
  auto geo = [](const std::optional<std::vector<std::string>>& codes) {
    if (!codes) return std::string("[]string(nil)");
    std::string out = "[]string{";
    for (size_t i = 0; i < codes->size(); ++i) out += Sprintf(i ? ", %q" : "%q", (*codes)[i]);
    return out + "}";
  };
  auto raw = [](const std::optional<korvel::AddrPort>& a) {
    return a ? a->String() : std::string("<nil>");
  };
  return Sprintf(
      "&constant.Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcGeoIP:%s, DstGeoIP:%s, "
      "SrcIPASN:%q, DstIPASN:%q, SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, InName:%q, "
      "InUser:%q, RematchName:%q, Host:%q, DNSMode:%s, Uid:%d, Process:%q, ProcessPath:%q, "
      "SpecialProxy:%q, SpecialRules:%q, RemoteDst:%q, DSCP:%d, RawSrcAddr:%s, RawDstAddr:%s, "
      "SniffHost:%q}",
      C::Text(m.NetWork), C::Text(m.Type), m.SrcIP.String(), m.DstIP.String(), geo(m.SrcGeoIP),
      geo(m.DstGeoIP), m.SrcIPASN, m.DstIPASN, m.SrcPort, m.DstPort, m.InIP.String(), m.InPort,
      m.InName, m.InUser, m.RematchName, m.Host, C::Text(m.DNSMode), m.Uid, m.Process,
      m.ProcessPath, m.SpecialProxy, m.SpecialRules, m.RemoteDst, int(m.DSCP), raw(m.RawSrcAddr),
      raw(m.RawDstAddr), m.SniffHost);
}

void fixMetadata(Metadata& m) {
  if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
  if (!m.Host.empty()) {
    if (auto ip = IpAddr::Parse(m.Host)) {
      m.DstIP = ip->Unmap();
      m.Host.clear();
    }
  }
}

// Restores names hidden behind mapped addresses (fake-IP and redir-host answers of the DNS
// subsystem) and otherwise replaces a host that the static hosts table maps to another name
// by that name.
Status preHandleMetadata(Metadata& md) {
  if (md.Host.empty() && md.DstIP.IsValid()) {
    if (auto mapper = resolver::MappingHostMapper()) {
      auto host = mapper->FindHostByIP(md.DstIP);
      bool fake = mapper->IsFakeIP(md.DstIP);
      if (!host) {
        if (fake) return Fail(Errorf("fake DNS record %s missing", md.DstIP.String()));
        return Ok();
      }
      md.Host = *host;
      md.DNSMode = C::DNSMode::kMapping;
      if (fake) {
        md.DstIP = IpAddr();
        md.DNSMode = C::DNSMode::kFakeIP;
      } else if (auto hit = resolver::SearchHosts(md.Host); hit.Found && hit.Value) {
        if (auto ip = hit.Value->RandIP()) md.DstIP = *ip;
      } else if (hit.Value && hit.Value->IsDomain) {
        md.Host = hit.Value->Domain;
      }
      return Ok();
    }
  }
  if (md.Host.empty()) return Ok();
  auto alias = resolver::SearchHosts(md.Host, /*wantAlias=*/true);
  if (alias.Found && alias.Value && alias.Value->IsDomain) md.Host = alias.Value->Domain;
  return Ok();
}

// A random address of the host from the static hosts table, when it maps the host to
// addresses. The configuration's entries give any of their addresses, as written. For names
// only the system hosts file knows, an IPv4 address is taken when there is one, as the
// resolver picks: that file lists "localhost" as 127.0.0.1 and ::1, and a service on
// 127.0.0.1 alone must not be missed every other time.
std::optional<IpAddr> hostsAddress(const std::string& host) {
  if (host.empty()) return std::nullopt;
  bool configured = true;
  auto hit = resolver::SearchHosts(host, /*wantAlias=*/false, /*system=*/false);
  if (!hit.Found && !hit.Value) {
    configured = false;
    hit = resolver::SearchHosts(host);
  }
  if (!hit.Found || !hit.Value || hit.Value->IsDomain || hit.Value->IPs.empty()) {
    return std::nullopt;
  }
  std::vector<IpAddr> pick;
  if (!configured) {
    for (const auto& ip : hit.Value->IPs) {
      if (ip.Is4()) pick.push_back(ip);
    }
  }
  if (pick.empty()) pick = hit.Value->IPs;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> d(0, pick.size() - 1);
  return pick[d(rng)];
}

std::chrono::milliseconds backoff(int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t maxMs = 10;
  for (int i = 0; i < attempt && maxMs < 1000; ++i) maxMs *= 2;
  maxMs = std::min<int64_t>(maxMs, 1000);
  std::uniform_int_distribution<int64_t> d(10, std::max<int64_t>(10, maxMs));
  return std::chrono::milliseconds(d(rng));
}

template <typename T>
net::awaitable<Result<T>> retry(const Context& ctx, const Attempt<T>& attempt,
                                const std::function<void(const Error&)>& onErr) {
  auto ex = co_await net::this_coro::executor;
  std::optional<Result<T>> last;
  for (int i = 0; i < 10; ++i) {
    last.emplace(co_await attempt());
    if (*last) co_return std::move(*last);
    if (onErr) onErr(last->error());
    if (StopsRetry(last->error())) break;
    if (i == 9) break;
    auto wait = backoff(i);
    if (std::chrono::steady_clock::now() + wait >= ctx.Deadline) {
      // The deadline comes first: wait for it, then stop.
      net::steady_timer t(ex);
      t.expires_at(ctx.Deadline);
      co_await t.async_wait(kTuple);
      break;
    }
    net::steady_timer t(ex);
    t.expires_after(wait);
    co_await t.async_wait(kTuple);
  }
  co_return std::move(*last);
}

std::string ruleText(const C::Rule& r) {
  if (r.Payload().empty()) return std::string(C::RuleTypeString(r.Type()));
  return Sprintf("%s(%s)", C::RuleTypeString(r.Type()), r.Payload());
}

}  // namespace

bool StopsRetry(const Error& err) {
  return Is(err, resolver::kErrIPNotFound) || Is(err, resolver::kErrIPVersion) ||
         Is(err, resolver::kErrIPv6Disabled) || Is(err, outbound::kErrRejectLoopback) ||
         Is(err, outbound::kErrNoSupport);
}

void LogDialSuccess(const Metadata& md, const C::Rule* rule, const C::Chain& chain,
                    TunnelMode mode) {
  // The arguments cost allocations of their own: skip them when the line would be dropped.
  if (!log::Wanted(log::Level::kInfo)) return;
  auto net = C::UpperText(md.NetWork);
  if (!md.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, md.SourceDetail(), md.RemoteAddress(),
                chain.String());
  } else if (rule != nullptr) {
    log::Infoln("[%s] %s --> %s match %s using %s", net, md.SourceDetail(), md.RemoteAddress(),
                ruleText(*rule), chain.String());
  } else if (mode == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, md.SourceDetail(), md.RemoteAddress());
  } else if (mode == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, md.SourceDetail(), md.RemoteAddress());
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, md.SourceDetail(),
                md.RemoteAddress(), chain.String());
  }
}

void LogDialError(const Metadata& md, std::string_view proxyName, const C::Rule* rule,
                  const Error& err) {
  auto net = C::UpperText(md.NetWork);
  if (rule != nullptr) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, proxyName,
                C::RuleTypeString(rule->Type()), rule->Payload(), md.SourceDetail(),
                md.RemoteAddress(), err);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", net, proxyName, md.SourceDetail(),
                md.RemoteAddress(), err);
  }
}

net::awaitable<Result<C::ConnPtr>> RetryDial(const Context& ctx, Attempt<C::ConnPtr> attempt,
                                             const std::function<void(const Error&)>& onErr) {
  co_return co_await retry<C::ConnPtr>(ctx, attempt, onErr);
}

net::awaitable<Result<C::PacketConnPtr>> RetryListen(
    const Context& ctx, Attempt<C::PacketConnPtr> attempt,
    const std::function<void(const Error&)>& onErr) {
  co_return co_await retry<C::PacketConnPtr>(ctx, attempt, onErr);
}

std::string_view Text(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend: return "suspend";
    case TunnelStatus::Inner: return "inner";
    case TunnelStatus::Running: return "running";
  }
  return "Unknown";
}

std::string_view Text(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  auto t = lowerCopy(text);
  if (t == "global") return TunnelMode::Global;
  if (t == "rule") return TunnelMode::Rule;
  if (t == "direct") return TunnelMode::Direct;
  return Fail(kErrInvalidTunnelMode);
}

// ---------------------------------------------------------------------------------------
// UDP sessions

namespace {

struct PacketItem {
  std::shared_ptr<UDPPacket> Packet;
  MetadataPtr Md;
};
using ItemPtr = std::shared_ptr<PacketItem>;
using Channel = net::experimental::concurrent_channel<void(boost::system::error_code, ItemPtr)>;

net::ip::udp::endpoint toEndpoint(const IpAddr& ip, uint16_t port) {
  return net::ip::udp::endpoint(dialer::ToAsio(ip), port);
}

class WriteBackProxy {
 public:
  void Update(std::shared_ptr<UDPPacket> p) {
    std::lock_guard l(mu_);
    cur_ = std::move(p);
  }
  Status WriteBack(std::span<const uint8_t> data, const net::ip::udp::endpoint& from) {
    std::shared_ptr<UDPPacket> p;
    {
      std::lock_guard l(mu_);
      p = cur_;
    }
    if (!p) return Fail("no write back");
    return p->WriteBack(data, from);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<UDPPacket> cur_;
};

}  // namespace

class PacketSender : public std::enable_shared_from_this<PacketSender> {
 public:
  PacketSender(const net::any_io_executor& ex, IpAddr client)
      : client_(client), ch_(ex, kSenderQueue) {}
  // The address of the client whose session this is (for the bound per client).
  const IpAddr& Client() const { return client_; }

  // The session's protocol sniffing, set before the sender is shared.
  void SetSniff(std::shared_ptr<const sniffer::Dispatcher> d,
                std::shared_ptr<sniffer::QuicSniff> q) {
    dispatcher_ = std::move(d);
    sniff_ = std::move(q);
  }
  const std::shared_ptr<const sniffer::Dispatcher>& Dispatcher() const { return dispatcher_; }
  const std::shared_ptr<sniffer::QuicSniff>& Sniff() const { return sniff_; }

  // Never blocks: a full queue or an ended session drops the packet. Until the sniffer has
  // an outcome, every datagram is inspected on the way.
  bool Send(ItemPtr item) {
    if (closed_.load()) {
      item->Packet->Drop();
      return false;
    }
    if (sniff_ && !sniff_->Done()) sniff_->Inspect(item->Packet->Data());
    if (!ch_.try_send(boost::system::error_code{}, item)) {
      item->Packet->Drop();
      return false;
    }
    return true;
  }
  void Close() {
    if (closed_.exchange(true)) return;
    if (sniff_) sniff_->Close();
    ch_.close();
    while (ch_.try_receive([](boost::system::error_code, ItemPtr it) {
      if (it) it->Packet->Drop();
    })) {
    }
  }
  Channel& Queue() { return ch_; }

  // The first mapping of a name or address wins. The destinations a session asked for are
  // remembered up to a bound (beyond it a new destination is worked out again for each of
  // its packets, as the first one was). A real address that is the one asked for needs no
  // way back: only real addresses behind other ones are kept for the answers.
  void AddMapping(const Metadata& origin, const Metadata& target) {
    std::string name = origin.String();
    bool back = target.DstIP != origin.DstIP && origin.DstIP.IsValid();
    {
      std::shared_lock l(mu_);
      bool known = originToTarget_.count(name) != 0 || originToTarget_.size() >= kMaxMappings;
      if (known && (!back || targetToOrigin_.count(target.DstIP) != 0)) return;
    }
    std::unique_lock l(mu_);
    if (originToTarget_.size() < kMaxMappings) originToTarget_.try_emplace(name, target.DstIP);
    if (back) targetToOrigin_.try_emplace(target.DstIP, origin.DstIP);
  }
  std::optional<IpAddr> Lookup(const std::string& origin) const {
    std::shared_lock l(mu_);
    auto it = originToTarget_.find(origin);
    if (it == originToTarget_.end()) return std::nullopt;
    return it->second;
  }
  IpAddr RestoreReadFrom(const IpAddr& a) const {
    std::shared_lock l(mu_);
    auto it = targetToOrigin_.find(a);
    if (it == targetToOrigin_.end() || !it->second.IsValid()) return a;
    return it->second;
  }

 private:
  struct IpHash {
    size_t operator()(const IpAddr& a) const { return a.Hash(); }
  };
  static constexpr size_t kMaxMappings = 1024;
  IpAddr client_;
  Channel ch_;
  std::shared_ptr<const sniffer::Dispatcher> dispatcher_;
  std::shared_ptr<sniffer::QuicSniff> sniff_;
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, IpAddr> originToTarget_;
  std::unordered_map<IpAddr, IpAddr, IpHash> targetToOrigin_;
};

struct TunnelImpl::Impl : std::enable_shared_from_this<TunnelImpl::Impl> {
  Impl(net::any_io_executor executor, statistic::Manager& m)
      : ex(std::move(executor)),
        manager(m),
        udpTimeout(std::chrono::steady_clock::duration(std::chrono::seconds(60)).count()) {}

  net::any_io_executor ex;
  statistic::Manager& manager;
  std::atomic<TunnelStatus> status{TunnelStatus::Suspend};
  std::atomic<TunnelMode> mode{TunnelMode::Rule};
  std::atomic<FindProcessMode> findProcess{FindProcessMode::Strict};
  std::atomic<std::chrono::steady_clock::rep> udpTimeout;
  std::atomic<uint64_t> udpDropped{0};
  // Sniffing on: a sniffer is installed, enabled, and not switched off at run time.
  std::atomic<bool> sniffing{false};

  mutable std::mutex tablesMu;
  std::shared_ptr<const Tables> tables;
  // The rule providers again, for RULE-SET's lookup on every match.
  SnapshotCell<C::RuleProviderTable> ruleProviders;
  RuleUpdateCallbacks ruleUpdates;

  std::mutex hookMu;
  DialErrorHook hook;

  std::once_flag workersOnce;
  std::vector<std::unique_ptr<Channel>> workers;
  size_t seed = std::random_device{}();

  mutable std::mutex natMu;
  std::unordered_map<std::string, std::shared_ptr<PacketSender>> nat;
  bool closed = false;  // the tunnel is gone: no new sessions (under natMu)
  // The session bounds and what they refused, under natMu.
  struct ClientSessions {
    size_t Count = 0;
    bool Refusing = false;  // the last new session of this client was refused
  };
  struct IpHash {
    size_t operator()(const IpAddr& a) const { return a.Hash(); }
  };
  size_t maxSessions = 4096, maxPerClient = 1024;
  std::unordered_map<IpAddr, ClientSessions, IpHash> clients;
  bool refusingAll = false;  // the last new session was refused for the table or descriptors
  uint64_t refusedInRun = 0;
  std::atomic<uint64_t> udpRefused{0};

  std::shared_ptr<const Tables> snapshot() const {
    std::lock_guard l(tablesMu);
    return tables;
  }
  net::awaitable<Result<MatchResult>> resolveMetadata(MetadataPtr md);
  // Ends the workers and every session; called once, by the tunnel's destructor.
  void close();

  // The UDP tasks own a reference to this state, so they outlive the tunnel safely.
  void handleUDP(ItemPtr item);
  static net::awaitable<void> worker(std::shared_ptr<Impl> self, Channel* ch);
  static net::awaitable<void> session(std::shared_ptr<Impl> self,
                                      std::shared_ptr<PacketSender> sender, std::string key,
                                      ItemPtr first);
  // The TCP tasks before the relay hold a plain pointer: the connection path takes no shared
  // count (see the header on lifetime).
  static net::awaitable<void> enterTCP(Impl* self, C::ConnPtr client, MetadataPtr md);
  static net::awaitable<void> enterTCPSocket(Impl* self, net::ip::tcp::socket socket,
                                             MetadataPtr md, std::string prefetched);
  static net::awaitable<void> handleTCP(Impl* self, C::ConnPtr client, MetadataPtr md);
  // Everything before the relay; the tracker to relay with, or null when refused. Its frame
  // (dial state, match result, hooks) is gone before the long relay begins.
  static net::awaitable<C::ConnPtr> openTCP(Impl* self, C::ConnPtr client, MetadataPtr md);
  void natDelete(const std::string& key, const PacketSender* s) {
    std::lock_guard l(natMu);
    auto it = nat.find(key);
    if (it == nat.end() || it->second.get() != s) return;
    auto c = clients.find(s->Client());
    if (c != clients.end() && --c->second.Count == 0) clients.erase(c);
    nat.erase(it);
  }
  // Whether a new session for the client may open now (under natMu); logs the first refusal
  // of a run.
  bool admitSession(const IpAddr& client);
};

TunnelImpl::TunnelImpl(net::any_io_executor executor, statistic::Manager& manager)
    : impl_(std::make_shared<Impl>(std::move(executor), manager)) {
  UpdateProxies({});
  UpdateRules({}, {});
}

TunnelImpl::~TunnelImpl() { impl_->close(); }

void TunnelImpl::Impl::close() {
  // The worker pool is complete once started (HandleUDPPacket, which builds it, cannot run
  // concurrently with the destructor).
  for (auto& w : workers) w->close();
  std::vector<std::shared_ptr<PacketSender>> senders;
  {
    std::lock_guard l(natMu);
    closed = true;
    for (auto& [_, s] : nat) senders.push_back(s);
  }
  // A closed sender ends its session, which closes its association and so its other tasks.
  for (auto& s : senders) s->Close();
}

std::shared_ptr<const Tables> TunnelImpl::Snapshot() const { return impl_->snapshot(); }

void TunnelImpl::SetMode(TunnelMode m) { impl_->mode.store(m); }
TunnelMode TunnelImpl::Mode() const { return impl_->mode.load(); }
void TunnelImpl::SetFindProcessMode(FindProcessMode m) { impl_->findProcess.store(m); }
FindProcessMode TunnelImpl::GetFindProcessMode() const { return impl_->findProcess.load(); }
void TunnelImpl::OnSuspend() { impl_->status.store(TunnelStatus::Suspend); }
void TunnelImpl::OnInnerLoading() { impl_->status.store(TunnelStatus::Inner); }
void TunnelImpl::OnRunning() { impl_->status.store(TunnelStatus::Running); }
TunnelStatus TunnelImpl::Status() const { return impl_->status.load(); }
void TunnelImpl::SetUDPTimeout(std::chrono::steady_clock::duration d) {
  impl_->udpTimeout.store(d.count());
}
std::chrono::steady_clock::duration TunnelImpl::UDPTimeout() const {
  return std::chrono::steady_clock::duration(impl_->udpTimeout.load());
}
uint64_t TunnelImpl::UDPDropped() const { return impl_->udpDropped.load(); }
uint64_t TunnelImpl::UDPRefused() const { return impl_->udpRefused.load(); }
void TunnelImpl::SetUDPSessionLimits(size_t perTable, size_t perClient) {
  std::lock_guard l(impl_->natMu);
  impl_->maxSessions = perTable;
  impl_->maxPerClient = perClient;
}
statistic::Manager& TunnelImpl::Manager() { return impl_->manager; }

std::shared_ptr<const C::ProxyTable> TunnelImpl::Proxies() const { return Snapshot()->Proxies; }

void TunnelImpl::UpdateRules(std::vector<RulePtr> rules, C::SubRuleTable subRules,
                             C::RuleProviderTable ruleProviders) {
  auto r = std::make_shared<const std::vector<RulePtr>>(std::move(rules));
  auto s = std::make_shared<const C::SubRuleTable>(std::move(subRules));
  auto p = std::make_shared<const C::RuleProviderTable>(std::move(ruleProviders));
  {
    std::lock_guard l(impl_->tablesMu);
    auto t = impl_->tables ? std::make_shared<Tables>(*impl_->tables) : std::make_shared<Tables>();
    t->Rules = std::move(r);
    t->SubRules = std::move(s);
    t->RuleProviders = p;
    impl_->tables = std::move(t);
  }
  // Waits for matches still inside the old table (a few microseconds at most).
  impl_->ruleProviders.Store(std::move(p));
}

std::shared_ptr<const C::RuleProviderTable> TunnelImpl::RuleProviders() const {
  return impl_->ruleProviders.Load();
}

bool TunnelImpl::MatchRuleProvider(std::string_view name, C::Metadata& m,
                                   const C::RuleMatchHelper& helper) const {
  return impl_->ruleProviders.Read([&](const C::RuleProviderTable* t) {
    if (!t) return false;
    auto it = t->find(name);
    return it != t->end() && it->second->Match(m, helper);
  });
}

bool TunnelImpl::MatchRuleProviderDomain(std::string_view name, std::string_view host) const {
  return impl_->ruleProviders.Read([&](const C::RuleProviderTable* t) {
    if (!t) return false;
    auto it = t->find(name);
    return it != t->end() && it->second->MatchDomain(host);
  });
}

RuleUpdateCallbacks& TunnelImpl::RuleUpdateCallback() { return impl_->ruleUpdates; }

uint64_t RuleUpdateCallbacks::Subscribe(Callback cb) {
  std::lock_guard l(mu_);
  uint64_t id = next_++;
  subs_.emplace_back(id, std::make_shared<const Callback>(std::move(cb)));
  return id;
}

void RuleUpdateCallbacks::Unsubscribe(uint64_t id) {
  std::lock_guard l(mu_);
  std::erase_if(subs_, [id](const auto& s) { return s.first == id; });
}

void RuleUpdateCallbacks::Emit(const C::RuleProvider& provider) const {
  std::vector<std::shared_ptr<const Callback>> subs;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, cb] : subs_) subs.push_back(cb);
  }
  for (const auto& cb : subs) (*cb)(provider);
}

std::shared_ptr<const C::ProviderTable> TunnelImpl::Providers() const {
  return Snapshot()->Providers;
}

net::any_io_executor TunnelImpl::Executor() const { return impl_->ex; }

void TunnelImpl::UpdateProxies(C::ProxyTable proxies, C::ProviderTable providers) {
  auto add = [&](std::shared_ptr<C::ProxyAdapter> a) {
    std::string name = a->Name();
    if (proxies.find(name) == proxies.end()) proxies.emplace(name, adapter::NewProxy(a));
  };
  add(outbound::NewDirect());
  add(outbound::NewReject());
  add(outbound::NewRejectDrop());
  add(outbound::NewCompatible());
  add(outbound::NewPass());
  add(outbound::NewPassRule());
  auto p = std::make_shared<const C::ProxyTable>(std::move(proxies));
  auto pd = std::make_shared<const C::ProviderTable>(std::move(providers));
  std::lock_guard l(impl_->tablesMu);
  auto t = impl_->tables ? std::make_shared<Tables>(*impl_->tables) : std::make_shared<Tables>();
  t->Proxies = std::move(p);
  t->Providers = std::move(pd);
  impl_->tables = std::move(t);
}

void TunnelImpl::UpdateSniffer(std::shared_ptr<const sniffer::Dispatcher> d) {
  std::lock_guard l(impl_->tablesMu);
  auto t = impl_->tables ? std::make_shared<Tables>(*impl_->tables) : std::make_shared<Tables>();
  impl_->sniffing.store(d && d->Enable());
  t->Sniffer = std::move(d);
  impl_->tables = std::move(t);
}

void TunnelImpl::SetSniffing(bool on) {
  std::lock_guard l(impl_->tablesMu);
  const auto& d = impl_->tables->Sniffer;
  if (d && d->Enable()) impl_->sniffing.store(on);
}

bool TunnelImpl::IsSniffing() const { return impl_->sniffing.load(); }

void TunnelImpl::SetDialErrorHook(DialErrorHook h) {
  std::lock_guard l(impl_->hookMu);
  impl_->hook = std::move(h);
}

size_t TunnelImpl::UDPSessionCount() const {
  std::lock_guard l(impl_->natMu);
  return impl_->nat.size();
}

// ---------------------------------------------------------------------------------------
// Matching

namespace {

ProxyPtr findProxy(const Tables& t, std::string_view name) {
  auto it = t.Proxies->find(name);
  return it == t.Proxies->end() ? nullptr : it->second;
}

bool reachesPassRule(const Tables& t, std::string_view name, const Metadata& md) {
  ProxyPtr p = findProxy(t, name);
  for (int depth = 0; p && depth < 64; ++depth) {
    if (p->Type() == AdapterType::PassRule) return true;
    p = p->Unwrap(md, false);
  }
  return false;
}

// Process lookup blocks on system tables for a few milliseconds, so it runs on a small pool
// of its own and never on an I/O thread.
net::thread_pool& processPool() {
  static auto* pool = new net::thread_pool(2);
  return *pool;
}

net::awaitable<void> fillProcess(MetadataPtr md) {
  if (auto st = process::FillProcess(*md); !st) {
    log::Debugln("[Process] find process error for %s: %v", md->String(), st.error());
  }
  co_return;
}

}  // namespace

net::awaitable<Result<MatchResult>> TunnelImpl::ResolveMetadata(MetadataPtr md) {
  return impl_->resolveMetadata(std::move(md));
}

net::awaitable<Result<MatchResult>> TunnelImpl::Impl::resolveMetadata(MetadataPtr md) {
  auto tables = snapshot();
  bool processLooked = false;
  auto canFindProcess = [&] {
    return !processLooked && findProcess.load() != FindProcessMode::Off && md->SourceValid() &&
           md->Type != C::Type::kINNER;
  };
  if (findProcess.load() == FindProcessMode::Always && canFindProcess()) {
    processLooked = true;
    co_await net::co_spawn(processPool(), fillProcess(md), net::use_awaitable);
  }
  // A host the static hosts table knows has its address without a lookup: one address,
  // picked once, for the rules and for the dial.
  const std::optional<IpAddr> fromHosts = hostsAddress(md->Host);
  bool resolved = false;
  if (fromHosts) {
    md->DstIP = *fromHosts;
    resolved = true;
  }
  auto result = [&fromHosts](ProxyPtr p, RulePtr rule) {
    return MatchResult{std::move(p), std::move(rule), fromHosts};
  };
  if (!md->SpecialProxy.empty()) {
    auto p = findProxy(*tables, md->SpecialProxy);
    if (!p) co_return Fail(Errorf("proxy %s not found", md->SpecialProxy));
    co_return result(p, nullptr);
  }
  switch (mode.load()) {
    case TunnelMode::Global: {
      auto p = findProxy(*tables, "GLOBAL");
      if (!p) co_return Fail(Errorf("proxy %s not found", "GLOBAL"));
      co_return result(p, nullptr);
    }
    case TunnelMode::Direct: {
      auto p = findProxy(*tables, "DIRECT");
      if (!p) co_return Fail(Errorf("proxy %s not found", "DIRECT"));
      co_return result(p, nullptr);
    }
    case TunnelMode::Rule: break;
  }

  // Rules are matched synchronously. A rule that needs the destination address asks for it
  // through ResolveIP; when that would need a lookup, that rule's match is abandoned, the name
  // is resolved asynchronously and the walk goes on from that same rule with the address
  // known. The rules before it were judged without the address, as a blocking lookup at that
  // rule would have them, and each rule is counted and logged once: an abandoned match counts
  // nothing (helper.Abandoned).
  bool needLookup = false;
  bool needProcess = false;
  bool abandoned = false;
  C::RuleMatchHelper helper;
  helper.Abandoned = &abandoned;
  helper.FindProcess = [&] {
    if (canFindProcess()) needProcess = abandoned = true;
  };
  helper.ResolveIP = [&] {
    if (!resolved && !md->Host.empty() && !md->DstIP.IsValid()) needLookup = abandoned = true;
  };
  helper.CheckPassRule = [&](std::string_view name) {
    return reachesPassRule(*tables, name, *md);
  };
  std::unordered_set<std::string> rematched;

  // Where the walk resumes after a lookup (the rule that asked for it), and the list it walks.
  std::optional<size_t> resumeAt;
  const std::vector<RulePtr>* list = nullptr;
  for (int pass = 0; pass < 1024; ++pass) {
    if (!resumeAt) {
      list = tables->Rules.get();
      if (!md->SpecialRules.empty() && tables->SubRules) {
        auto it = tables->SubRules->find(md->SpecialRules);
        if (it != tables->SubRules->end()) {
          log::Debugln("[Rule] use %s rules", md->SpecialRules);
          list = &it->second;
        } else {
          log::Debugln("[Rule] use default rules");
        }
      } else {
        log::Debugln("[Rule] use default rules");
      }
    }
    bool restart = false;
    std::optional<MatchResult> found;
    size_t first = resumeAt.value_or(0);
    resumeAt.reset();
    for (size_t index = first; index < list->size(); ++index) {
      const RulePtr& rule = (*list)[index];
      auto m = rule->Match(*md, helper);
      if (needLookup || needProcess) {
        abandoned = false;
        resumeAt = index;
        break;
      }
      if (!m) continue;
      ProxyPtr named = findProxy(*tables, m.Adapter);
      if (!named) continue;
      ProxyPtr cur = named;
      bool skip = false;
      bool rematch = false;
      for (int depth = 0; cur && depth < 64; ++depth) {
        if (cur->Type() == AdapterType::Pass) {
          log::Debugln("%s match Pass rule", cur->Name());
          skip = true;
          break;
        }
        if (cur->Type() == AdapterType::Rematch) {
          rematch = true;
          break;
        }
        // Looking through the groups only: the dial picks (and marks the group used).
        cur = cur->Unwrap(*md, false);
      }
      if (skip) continue;
      if (rematch) {
        const std::string& name = cur->Name();
        if (rematched.count(name) != 0) {
          log::Warnln("[Rule] rematch cycle detected on %s", name);
          found = result(cur, rule);
          break;
        }
        rematched.insert(name);
        auto ctx = Context::WithTimeout(kDialTimeout);
        auto c = co_await cur->DialContext(ctx, *md);
        if (!c) {
          log::Warnln("[Rule] rematch proxy %s failed to update metadata: %s", name,
                      c.error());
          found = result(cur, rule);
          break;
        }
        (*c)->Close();
        log::Debugln("[Rule] rematch proxy %s update metadata to rematch-name=%q sub-rule=%q",
                     name, md->RematchName, md->SpecialRules);
        restart = true;
        break;
      }
      if (md->NetWork == NetWork::kUDP && !named->SupportUDP()) {
        log::Debugln("%s UDP is not supported", named->Name());
        continue;
      }
      found = result(named, rule);
      break;
    }
    if (needProcess) {
      // Same pattern as the address: look up once, off the I/O thread, then rerun the pass.
      needProcess = false;
      processLooked = true;
      co_await net::co_spawn(processPool(), fillProcess(md), net::use_awaitable);
      --pass;
      continue;
    }
    if (needLookup) {
      needLookup = false;
      resolved = true;
      auto ctx = Context::WithTimeout(kDialTimeout);
      auto ips = co_await resolver::Default()->LookupIP(ctx, md->Host, resolver::Family::kAny);
      if (!ips) {
        log::Debugln("[DNS] resolve %s error: %s", md->Host, ips.error());
      } else {
        md->DstIP = ips->front();
        log::Debugln("[DNS] %s --> %s", md->Host, md->DstIP.String());
      }
      --pass;
      continue;
    }
    if (found) co_return *found;
    if (restart) continue;
    break;
  }
  auto direct = findProxy(*tables, "DIRECT");
  if (!direct) co_return Fail(Errorf("proxy %s not found", "DIRECT"));
  co_return result(direct, nullptr);
}

// ---------------------------------------------------------------------------------------
// TCP

namespace {

bool admit(TunnelStatus s, const Metadata& md) {
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && md.Type == C::Type::kINNER);
}

// Client bytes that are already waiting (at most 200 ms for the first ones), for outbounds
// that send them together with their handshake.
net::awaitable<std::string> earlyData(C::Conn& client) {
  std::string out;
  auto* sock = client.NativeSocket();
  if (sock == nullptr) co_return out;
  // On the client's strand: the watchdog's cancel is serialised with the wait.
  auto ex = co_await net::this_coro::executor;
  platform::Watchdog dog(ex);
  dog.Arm(std::chrono::steady_clock::now() + std::chrono::milliseconds(200), [sock] {
    boost::system::error_code e;
    sock->cancel(e);
  });
  // A one-byte peek rather than a readiness wait, which would miss bytes that arrived just
  // before it was registered.
  char peek = 0;
  auto [wec, wn] = co_await sock->async_receive(net::buffer(&peek, 1),
                                                net::socket_base::message_peek, kTuple);
  dog.Disarm();
  if (wec || wn == 0) co_return out;
  boost::system::error_code ec;
  size_t avail = sock->available(ec);
  if (ec || avail == 0) co_return out;
  out.resize(std::min<size_t>(avail, 64 * 1024));
  auto rr = co_await client.ReadSome(net::buffer(out));
  out.resize(rr.N);
  co_return out;
}

}  // namespace

namespace {

// The client socket as a connection whose work is serialised. A socket that already lives on
// a strand (what the listeners hand over) stays where it is; any other one moves onto a strand
// over its own executor, so a caller that placed it on a per-core context keeps that
// placement. Not a coroutine: its locals stay out of the connection's long-lived frame.
C::ConnPtr clientConn(net::ip::tcp::socket socket, std::string prefetched) {
  auto sockEx = socket.get_executor();
  if (platform::IsSerialised(sockEx)) {
    return std::make_shared<outbound::SocketConn>(std::move(socket), std::move(prefetched));
  }
  auto strand = net::make_strand(sockEx);
  boost::system::error_code ec;
  auto proto = socket.local_endpoint(ec).protocol();
  if (ec) proto = net::ip::tcp::v4();
  int fd = socket.release(ec);
  if (ec) return nullptr;
  net::ip::tcp::socket mine(strand);
  mine.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<outbound::SocketConn>(std::move(mine), std::move(prefetched));
}

}  // namespace

net::awaitable<void> TunnelImpl::HandleTCPConn(net::ip::tcp::socket socket, MetadataPtr md,
                                               std::string prefetched) {
  return Impl::enterTCPSocket(impl_.get(), std::move(socket), std::move(md),
                              std::move(prefetched));
}

// The wrapping happens once this task runs, not in the caller's accept loop.
net::awaitable<void> TunnelImpl::Impl::enterTCPSocket(Impl* self, net::ip::tcp::socket socket,
                                                      MetadataPtr md, std::string prefetched) {
  auto client = clientConn(std::move(socket), std::move(prefetched));
  if (!client) co_return;
  auto here = co_await net::this_coro::executor;
  if (here == client->GetExecutor()) {
    co_await handleTCP(self, std::move(client), std::move(md));
    co_return;
  }
  auto cex = client->GetExecutor();
  co_await net::co_spawn(cex, handleTCP(self, std::move(client), std::move(md)),
                         net::use_awaitable);
}

net::awaitable<void> TunnelImpl::HandleTCPConn(C::ConnPtr client, MetadataPtr md) {
  return Impl::enterTCP(impl_.get(), std::move(client), std::move(md));
}

// A coroutine function (parameters copied into its frame) rather than a capturing lambda: its
// state must outlive the completion that resumes the caller.
net::awaitable<void> TunnelImpl::Impl::enterTCP(Impl* self, C::ConnPtr client,
                                                MetadataPtr md) {
  if (!client) co_return;
  // Already on the connection's executor (a listener awaiting from the connection's own
  // coroutine): no hop and no extra task.
  auto here = co_await net::this_coro::executor;
  if (here == client->GetExecutor()) {
    co_await handleTCP(self, std::move(client), std::move(md));
    co_return;
  }
  auto cex = client->GetExecutor();
  co_await net::co_spawn(cex, handleTCP(self, std::move(client), std::move(md)),
                         net::use_awaitable);
}

// No client: the caller speaks to the destination itself.
net::awaitable<C::ConnPtr> TunnelImpl::DialTCP(MetadataPtr md) {
  return Impl::openTCP(impl_.get(), nullptr, std::move(md));
}

net::awaitable<void> TunnelImpl::Impl::handleTCP(Impl* self, C::ConnPtr client,
                                                 MetadataPtr md) {
  auto remote = co_await openTCP(self, client, std::move(md));
  // The relay runs on from here by itself: this task, and the frames of its callers, end now
  // rather than being held for the life of the connection.
  if (remote) StartRelay(std::move(client), std::move(remote));
}

net::awaitable<C::ConnPtr> TunnelImpl::Impl::openTCP(Impl* self, C::ConnPtr client,
                                                     MetadataPtr md) {
        auto& t = *self;
        if (!admit(t.status.load(), *md)) {
          if (client) client->Close();
          co_return nullptr;
        }
        if (!md->Valid()) {
          log::Warnln("[Metadata] not valid: %s", describe(*md));
          if (client) client->Close();
          co_return nullptr;
        }
        fixMetadata(*md);
        bool failed = false;
        if (auto s = preHandleMetadata(*md); !s) {
          log::Debugln("[Metadata PreHandle] error: %s", s.error());
          failed = true;
        }
        // A name read from the client's first bytes rescues a record whose mapping was lost.
        if (client && t.sniffing.load(std::memory_order_relaxed)) {
          auto sniffer = t.snapshot()->Sniffer;
          if (sniffer && sniffer->Enable()) {
            bool sniffed = co_await sniffer->TCPSniff(*client, *md);
            if (sniffed) failed = false;
          }
        }
        if (failed) {
          log::Debugln(
              "[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
              md->SourceDetail(), md->RemoteAddress());
          if (client) client->Close();
          co_return nullptr;
        }
        auto resolved = co_await t.resolveMetadata(md);
        if (!resolved) {
          log::Warnln("[Metadata] parse failed: %s", resolved.error());
          if (client) client->Close();
          co_return nullptr;
        }
        MatchResult r = *resolved;
        // The dial record: a host the static hosts table maps to addresses is dialled at one
        // of them, without the name (the tracked record keeps it).
        MetadataPtr dialMd = md;
        if (r.HostsIP) {
          md->DstIP = *r.HostsIP;
          md->DNSMode = C::DNSMode::kHosts;
          dialMd = Metadata::Pure(md);
        }
        auto ctx = Context::WithTimeout(kDialTimeout);
        int64_t early = 0;
        DialErrorHook hook;
        {
          std::lock_guard l(t.hookMu);
          hook = t.hook;
        }
        auto remote = co_await RetryDial(
            ctx,
            [&]() -> net::awaitable<Result<C::ConnPtr>> {
              auto c = co_await r.Proxy->DialContext(ctx, *dialMd);
              if (!c) co_return c;
              if (client && (*c)->NeedHandshake()) {
                std::string first = co_await earlyData(*client);
                if (!first.empty()) {
                  auto w = co_await (*c)->Write(net::buffer(first));
                  if (w.Ec) {
                    bool rejected = false;
                    for (const auto& n : (*c)->Chains()) rejected = rejected || n == "REJECT";
                    if (!rejected) {
                      (*c)->Close();
                      co_return Fail(Error(Sprintf("write early data: %s", w.Ec.message()),
                                           w.Ec));
                    }
                  }
                  early += static_cast<int64_t>(first.size());
                }
              }
              co_return c;
            },
            [&](const Error& e) {
              LogDialError(*md, r.Proxy->Name(), r.Rule.get(), e);
              if (hook) hook(e);
            });
        if (!remote) {
          if (client) client->Close();
          co_return nullptr;
        }
        LogDialSuccess(*md, r.Rule.get(), (*remote)->Chains(), t.mode.load());
        co_return statistic::NewTCPTracker(*remote, t.manager, md, r.Rule.get(), early, 0,
                                           true);
}

// ---------------------------------------------------------------------------------------
// UDP

void TunnelImpl::HandleUDPPacket(std::unique_ptr<UDPPacket> packet, MetadataPtr md) {
  std::call_once(impl_->workersOnce, [this] {
    size_t n = std::max<size_t>(std::thread::hardware_concurrency(), 4);
    for (size_t i = 0; i < n; ++i) {
      impl_->workers.push_back(std::make_unique<Channel>(impl_->ex, kWorkerQueue));
      Channel* ch = impl_->workers.back().get();
      net::co_spawn(net::make_strand(impl_->ex), Impl::worker(impl_, ch),
                    log::Detached("[UDP] packet worker"));
    }
  });
  std::string key = packet->LocalAddr();
  size_t idx = (std::hash<std::string>{}(key) ^ impl_->seed) % impl_->workers.size();
  auto item = std::make_shared<PacketItem>(PacketItem{std::shared_ptr<UDPPacket>(std::move(packet)),
                                                      std::move(md)});
  if (!impl_->workers[idx]->try_send(boost::system::error_code{}, item)) {
    impl_->udpDropped.fetch_add(1);
    item->Packet->Drop();
  }
}

// Closing the sender ends the session: its task stops taking packets and closes the
// association, which ends the read-back and expiry tasks, and the last of them leaves the
// table.
void TunnelImpl::CloseUDPSession(const std::string& key) {
  std::shared_ptr<PacketSender> sender;
  {
    std::lock_guard l(impl_->natMu);
    auto it = impl_->nat.find(key);
    if (it == impl_->nat.end()) return;
    sender = it->second;
  }
  sender->Close();
}

// The channel belongs to self, which this task keeps alive.
net::awaitable<void> TunnelImpl::Impl::worker(std::shared_ptr<Impl> self, Channel* ch) {
  for (;;) {
    auto [ec, item] = co_await ch->async_receive(kTuple);
    if (ec) co_return;
    // A packet whose handling fails is dropped; the worker goes on with the next.
    ItemPtr packet = std::move(item);
    log::RunGuarded([&] { return "[UDP] a packet from " + packet->Packet->LocalAddr(); },
                    [&] { self->handleUDP(packet); });
  }
}

void TunnelImpl::Impl::handleUDP(ItemPtr item) {
  auto& md = *item->Md;
  if (!admit(status.load(), md)) {
    item->Packet->Drop();
    return;
  }
  if (!md.Valid()) {
    log::Warnln("[Metadata] not valid: %s", describe(md));
    item->Packet->Drop();
    return;
  }
  fixMetadata(md);
  {
    auto check = md.Clone();
    if (auto s = preHandleMetadata(*check); !s) {
      log::Debugln("[Metadata PreHandle] error: %s", s.error());
      item->Packet->Drop();
      return;
    }
  }
  std::string key = item->Packet->LocalAddr();
  std::shared_ptr<PacketSender> sender;
  bool created = false;
  {
    std::lock_guard l(natMu);
    if (closed) {
      item->Packet->Drop();
      return;
    }
    auto it = nat.find(key);
    if (it != nat.end()) {
      sender = it->second;
    } else {
      const IpAddr client = md.SrcIP.Unmap();
      if (!admitSession(client)) {
        udpRefused.fetch_add(1);
        item->Packet->Drop();
        return;
      }
      sender = std::make_shared<PacketSender>(ex, client);
      if (sniffing.load(std::memory_order_relaxed)) {
        auto d = snapshot()->Sniffer;
        if (d && d->Enable()) {
          if (auto q = d->UDPSniff(md)) sender->SetSniff(std::move(d), std::move(q));
        }
      }
      nat.emplace(key, sender);
      ++clients[client].Count;
      created = true;
    }
  }
  if (created) {
    net::co_spawn(net::make_strand(ex), session(shared_from_this(), sender, key, item),
                  log::Detached([key] { return "[UDP] session of " + key; }));
  }
  if (!sender->Send(item)) udpDropped.fetch_add(1);
}

bool TunnelImpl::Impl::admitSession(const IpAddr& client) {
  auto c = clients.find(client);
  if (maxPerClient != 0 && c != clients.end() && c->second.Count >= maxPerClient) {
    if (!c->second.Refusing) {
      c->second.Refusing = true;
      log::Warnln("[UDP] %s has %d sessions, the limit per client: its datagrams that would open "
                  "new sessions are dropped",
                  client.String(), c->second.Count);
    }
    return false;
  }
  const char* full = nullptr;
  if (maxSessions != 0 && nat.size() >= maxSessions) {
    full = "the bound of the table";
  } else if (platform::DescriptorsInReserve()) {
    full = "descriptors down to their reserve";
  }
  if (full) {
    ++refusedInRun;
    if (!refusingAll) {
      refusingAll = true;
      log::Warnln("[UDP] no new sessions (%d open, %s): datagrams that would open one are "
                  "dropped",
                  nat.size(), full);
    }
    return false;
  }
  if (c != clients.end()) c->second.Refusing = false;
  if (refusingAll) {
    refusingAll = false;
    log::Infoln("[UDP] new sessions are opened again (%d datagrams dropped meanwhile)",
                refusedInRun);
    refusedInRun = 0;
  }
  return true;
}

namespace {

// Shared by the three tasks of one session, all on the session's strand.
struct SessionState {
  explicit SessionState(const net::any_io_executor& ex) : Idle(ex) {}
  std::chrono::steady_clock::time_point Deadline;
  net::steady_timer Idle;
  bool Ended = false;
};

// Ends the session when nothing moved for the idle timeout: the deadline moves with every
// datagram, the timer only wakes to look at it.
net::awaitable<void> idleExpiry(std::shared_ptr<SessionState> st,
                                std::shared_ptr<C::PacketConn> pc) {
  for (;;) {
    st->Idle.expires_at(st->Deadline);
    co_await st->Idle.async_wait(kTuple);
    if (st->Ended) co_return;
    if (std::chrono::steady_clock::now() >= st->Deadline) {
      pc->Close();
      co_return;
    }
  }
}

constexpr size_t kReceiveBuffer = 64 * 1024;

uint8_t* receiveBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kReceiveBuffer]);
  return buf.get();
}

// A write-back failure that concerns this answer alone: too large for the client's datagram
// (with the inbound's header), or the socket's buffer full for the moment. The answer is
// dropped and the session goes on; every other failure means the way back is gone. Ending the
// session on these would let any sender of one large datagram cut the client's flow (and move
// it to another outbound port).
bool droppedAlone(const Error& e) {
  auto code = FindCode(e);
  if (!code) return false;
  return *code == std::errc::message_size ||
         *code == std::errc::resource_unavailable_try_again ||
         *code == std::errc::operation_would_block || *code == std::errc::no_buffer_space;
}

// Remote to client until the association fails or expires.
net::awaitable<void> readBack(std::shared_ptr<TunnelImpl::Impl> impl,
                              std::shared_ptr<C::PacketConn> pc,
                              std::shared_ptr<PacketSender> sender, std::string key,
                              std::shared_ptr<WriteBackProxy> wb,
                              std::shared_ptr<SessionState> st, net::ip::udp::endpoint fallback,
                              std::chrono::steady_clock::duration timeout) {
  // Over a kernel socket the session waits for its answers without a buffer and reads them
  // into this thread's buffer, which is free again before the next wait; other connections
  // need a buffer of their own while they wait.
  std::vector<uint8_t> own;
  bool waits = true;
  for (;;) {
    constant::Datagram d;
    uint8_t* buf = nullptr;
    if (waits) {
      auto ec = co_await pc->WaitReadable();
      if (ec == net::error::operation_not_supported) {
        waits = false;
        continue;
      }
      if (ec) break;
      buf = receiveBuffer();
      d = pc->TryReadFrom(net::buffer(buf, kReceiveBuffer));
      if (d.Ec == net::error::would_block || d.Ec == net::error::try_again) continue;
    } else {
      if (own.empty()) own.resize(kReceiveBuffer);
      buf = own.data();
      d = co_await pc->ReadFrom(net::buffer(own));
    }
    if (d.Ec) break;
    net::ip::udp::endpoint from = d.From;
    if (from.port() == 0 && from.address().is_unspecified()) {
      log::Warnln("server return a nil *net.UDPAddr, force replace to (%s), this may be "
                  "caused by a wrongly implemented server",
                  dialer::FromAsio(fallback.address()).String());
      from = fallback;
    }
    IpAddr src = dialer::FromAsio(from.address());
    IpAddr back = sender->RestoreReadFrom(src).Unmap();
    auto s = wb->WriteBack(std::span<const uint8_t>(buf, d.N), toEndpoint(back, from.port()));
    if (!s) {
      if (droppedAlone(s.error())) {
        impl->udpDropped.fetch_add(1);
        continue;
      }
      break;
    }
    st->Deadline = std::chrono::steady_clock::now() + timeout;
  }
  st->Ended = true;
  st->Idle.cancel();
  sender->Close();
  pc->Close();
  impl->natDelete(key, sender.get());
}

net::awaitable<void> processPacket(ItemPtr item, const std::shared_ptr<C::PacketConn>& pc,
                                   PacketSender& sender, SessionState& st,
                                   std::chrono::steady_clock::duration timeout) {
  const Metadata& md = *item->Md;
  std::optional<net::ip::udp::endpoint> dst;
  if (auto ip = sender.Lookup(md.String())) {
    dst = toEndpoint(*ip, md.DstPort);
  } else {
    auto copy = md.Clone();
    (void)preHandleMetadata(*copy);
    auto pure = Metadata::Pure(copy);
    if (!pure->Host.empty() && !pure->DstIP.IsValid()) {
      auto ctx = Context::WithTimeout(kDialTimeout);
      if (auto s = co_await pc->ResolveUDP(ctx, *pure); !s) {
        log::Warnln("[UDP] Resolve Ip error: %s", s.error());
        co_return;
      }
    }
    if (!pure->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: %s", describe(*pure));
      co_return;
    }
    sender.AddMapping(md, *pure);
    dst = toEndpoint(pure->DstIP.Unmap(), pure->DstPort);
  }
  auto data = item->Packet->Data();
  auto w = co_await pc->WriteTo(net::buffer(data.data(), data.size()), *dst);
  if (!w.Ec) st.Deadline = std::chrono::steady_clock::now() + timeout;
}

}  // namespace

net::awaitable<void> TunnelImpl::Impl::session(std::shared_ptr<Impl> self,
                                               std::shared_ptr<PacketSender> sender,
                                               std::string key, ItemPtr first) {
  auto ex = co_await net::this_coro::executor;
  auto origin = first->Md;
  auto copy = origin->Clone();
  if (const auto& sniff = sender->Sniff()) {
    auto s = co_await sender->Dispatcher()->DoSniff(*sniff, *copy);
    if (!s) {
      log::Warnln("[UDP] DoSniff error: %s", s.error());
      sender->Close();
      self->natDelete(key, sender.get());
      co_return;
    }
  }
  (void)preHandleMetadata(*copy);
  auto resolved = co_await self->resolveMetadata(copy);
  if (!resolved) {
    log::Warnln("[UDP] Parse metadata failed: %s", resolved.error());
    sender->Close();
    self->natDelete(key, sender.get());
    co_return;
  }
  MatchResult r = *resolved;
  auto pure = Metadata::Pure(copy);
  auto ctx = Context::WithTimeout(kDialTimeout);
  DialErrorHook hook;
  {
    std::lock_guard l(self->hookMu);
    hook = self->hook;
  }
  auto pc = co_await RetryListen(
      ctx, [&]() { return r.Proxy->ListenPacketContext(ctx, *pure); },
      [&](const Error& e) {
        LogDialError(*pure, r.Proxy->Name(), r.Rule.get(), e);
        if (hook) hook(e);
      });
  if (!pc) {
    sender->Close();
    self->natDelete(key, sender.get());
    co_return;
  }
  LogDialSuccess(*pure, r.Rule.get(), (*pc)->Chains(), self->mode.load());
  // A destination the sniffer renamed is resolved once for the whole session; without an
  // address the session's datagrams go where each asked.
  bool mapped = true;
  if (!pure->Host.empty() && pure->Host != origin->Host && !pure->DstIP.IsValid()) {
    auto rctx = Context::WithTimeout(kDialTimeout);
    if (auto s = co_await (*pc)->ResolveUDP(rctx, *pure); !s) {
      log::Warnln("[UDP] Resolve Ip error: %s", s.error());
    }
    mapped = pure->DstIP.IsValid();
  }
  std::shared_ptr<C::PacketConn> tracker =
      statistic::NewUDPTracker(*pc, self->manager, pure, r.Rule.get(), 0, 0, true);
  if (mapped) sender->AddMapping(*origin, *pure);
  auto wb = std::make_shared<WriteBackProxy>();
  wb->Update(first->Packet);
  auto timeout = std::chrono::steady_clock::duration(self->udpTimeout.load());
  auto st = std::make_shared<SessionState>(ex);
  st->Deadline = std::chrono::steady_clock::now() + timeout;
  auto fallback = toEndpoint(pure->DstIP.IsValid() ? pure->DstIP.Unmap() : IpAddr::V4(0, 0, 0, 0),
                             pure->DstPort);
  net::co_spawn(ex, idleExpiry(st, tracker), log::Detached("[UDP] session expiry"));
  net::co_spawn(ex, readBack(self, tracker, sender, key, wb, st, fallback, timeout),
                log::Detached([key] { return "[UDP] answers of the session of " + key; }));

  // Client to remote, until the session ends (the sender's queue closes).
  for (;;) {
    auto [ec, item] = co_await sender->Queue().async_receive(kTuple);
    if (ec || !item) break;
    wb->Update(item->Packet);
    co_await processPacket(item, tracker, *sender, *st, timeout);
    item->Packet->Drop();
  }
  // The queue closes when the remote side has ended (then this is a no-op) or when the tunnel
  // ends the session: the association goes too, which ends the read-back and expiry tasks.
  tracker->Close();
}

namespace {
std::mutex gDefaultMu;
TunnelImpl* gDefault = nullptr;
}  // namespace

void InitDefault(net::any_io_executor executor) {
  std::lock_guard l(gDefaultMu);
  if (gDefault == nullptr) gDefault = new TunnelImpl(std::move(executor));
}

TunnelImpl& Default() {
  std::lock_guard l(gDefaultMu);
  if (gDefault == nullptr) {
    // Never initialised: run on a private I/O thread rather than fail.
    static net::io_context* io = new net::io_context();
    static auto guard = net::make_work_guard(*io);
    static std::thread th([] { log::RunContext(*io, "[Tunnel] network thread"); });
    th.detach();
    gDefault = new TunnelImpl(io->get_executor());
  }
  return *gDefault;
}

}  // namespace korvel::tunnel
