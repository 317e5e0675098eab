// The tunnel's tables (proxies, providers, rules, sniffer) and switches (mode, status,
// process lookup, UDP bounds), read by the connection paths of the other files.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "adapter/outbound/outbound.hpp"
#include "adapter/proxy/proxy.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "tunnel/impl.hpp"

namespace korvel::tunnel {

namespace {

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  // A plain char may be negative, for which tolower is undefined, hence the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view Text(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

std::string_view Text(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  return "Unknown";
}

// Accepts what Text returns for the three modes, in any case: "RuLe" becomes "rule" and matches.
// Nothing is trimmed, so " rule" fails like an unknown word.
Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  auto t = lowerCopy(text);
  if (t == "global") return TunnelMode::Global;
  if (t == "rule") return TunnelMode::Rule;
  if (t == "direct") return TunnelMode::Direct;
  return Fail(kErrInvalidTunnelMode);
}

// Publishes a first snapshot with the built-in proxies and empty rule tables, so impl_->tables is
// not null afterwards; SetSniffing and Providers rely on that.
TunnelImpl::TunnelImpl(net::any_io_executor executor, statistic::Manager& manager)
    : impl_(std::make_shared<Impl>(std::move(executor), manager)) {
  UpdateProxies({});
  UpdateRules({}, {});
}

TunnelImpl::~TunnelImpl() { impl_->close(); }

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
  // One lock for both bounds, so a holder of natMu sees a matching pair. Live sessions are not
  // touched here.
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
    // Copy on write: a shallow copy of the current snapshot gets three new pointers and shares the
    // rest, such as Proxies. A reader that took the old snapshot keeps it unchanged. Copying and
    // publishing under one lock stops a concurrent UpdateProxies from being overwritten with its
    // old table.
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
  // Lookup and Match both stay inside Read, since the bare table pointer is guarded only there.
  // Store waits for such readers, so a slow Match holds up UpdateRules.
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
  // Held by shared_ptr so that Emit can keep a callback alive after it was unsubscribed.
  subs_.emplace_back(id, std::make_shared<const Callback>(std::move(cb)));
  return id;
}

// An unknown id removes nothing. An Emit that has already copied the list can still run the
// callback after this returns, so what it captures has to live that long.
void RuleUpdateCallbacks::Unsubscribe(uint64_t id) {
  std::lock_guard l(mu_);
  std::erase_if(subs_, [id](const auto& s) { return s.first == id; });
}

// Runs the callbacks from a copy of the list with mu_ released, so a callback may itself call
// Subscribe or Unsubscribe without locking mu_ twice; such a change shows from the next Emit.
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
  // An entry the caller already has under a built-in's name wins, so a configured DIRECT is kept.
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
  // Read before d is moved into the snapshot. Installing an enabled sniffer turns sniffing back on
  // even if SetSniffing(false) came before.
  impl_->sniffing.store(d && d->Enable());
  t->Sniffer = std::move(d);
  impl_->tables = std::move(t);
}

void TunnelImpl::SetSniffing(bool on) {
  std::lock_guard l(impl_->tablesMu);
  // Under the same lock as UpdateSniffer, so the flag is not set for a sniffer that is just being
  // replaced.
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

namespace {
std::mutex gDefaultMu;
// Not deleted or replaced once set, so the reference Default returns stays valid until the process
// ends.
TunnelImpl* gDefault = nullptr;
}  // namespace

void InitDefault(net::any_io_executor executor) {
  std::lock_guard l(gDefaultMu);
  // The first caller decides: a later executor is ignored, also when Default has already made a
  // tunnel on its own.
  if (gDefault == nullptr) gDefault = new TunnelImpl(std::move(executor));
}

TunnelImpl& Default() {
  std::lock_guard l(gDefaultMu);
  if (gDefault == nullptr) {
    // Never initialised: run on a private I/O thread rather than fail.
    static net::io_context* io = new net::io_context();
    // Keeps the context from running out of work and returning before the tunnel posts anything;
    // it has to exist before the thread starts.
    static auto guard = net::make_work_guard(*io);
    static std::thread th([] { log::RunContext(*io, "[Tunnel] network thread"); });
    // A thread still joinable when its static object is destroyed at exit would terminate the
    // process.
    th.detach();
    gDefault = new TunnelImpl(io->get_executor());
  }
  return *gDefault;
}

}  // namespace korvel::tunnel
