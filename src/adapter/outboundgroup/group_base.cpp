/*
 * Keeps a group's member list and sends each dial to the member that pick() returns. members()
 * builds the list from the providers through build() and caches it under membersMu_. Dial outcomes
 * feed a failure count under failedMu_: enough failures in one window, or a single refused
 * connection, start healthCheck(), which resets the count when it ends. URLTest() works apart from
 * this, with a fixed number of workers over one snapshot of the list. The failure path calls
 * shared_from_this(), so a group that counts failures must be owned by a shared_ptr.
 */
#include "adapter/outboundgroup/group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <unordered_set>

#include "common/async/async.hpp"
#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::outboundgroup {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Searches the whole tree of causes, since the code may sit below errors that a member wrapped
// around it. Comparing with the errc condition also matches the platform's own code for a refusal.
bool refused(const Error& err) {
  if (auto c = err.Code(); c && c == std::errc::connection_refused) return true;
  for (const Error& cause : err.Causes()) {
    if (refused(cause)) return true;
  }
  return false;
}

// Reports the first write of a connection whose handshake goes out with it: only then is it
// known whether the member works. Everything else goes straight to the inner connection.
class firstWriteConn final : public constant::Conn {
 public:
  firstWriteConn(constant::ConnPtr inner, std::shared_ptr<GroupBase> group,
                 std::function<void(std::shared_ptr<GroupBase>, const constant::IoResult&)> report)
      : inner_(std::move(inner)), group_(std::move(group)), report_(std::move(report)) {
    SetChains(inner_->Chains(), inner_->ProviderChains());
  }
  net::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  net::awaitable<constant::IoResult> ReadSome(net::mutable_buffer buf) override {
    return inner_->ReadSome(buf);
  }
  net::awaitable<constant::IoResult> Write(net::const_buffer buf) override {
    if (!group_) return inner_->Write(buf);
    return reportWrite(buf);
  }
  constant::ErrorCode CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override {
    return inner_->LocalEndpoint();
  }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override {
    return inner_->RemoteEndpoint();
  }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  net::ip::tcp::socket* NativeSocket() override { return inner_->NativeSocket(); }
  void CountRead(size_t n) override { inner_->CountRead(n); }
  void CountWrite(size_t n) override { inner_->CountWrite(n); }
  // Passed through so that an outer group, whose member is this group, sees that the handshake is
  // still pending and wraps the connection for its own count too.
  bool NeedHandshake() const override { return inner_->NeedHandshake(); }

 private:
  net::awaitable<constant::IoResult> reportWrite(net::const_buffer buf) {
    auto r = co_await inner_->Write(buf);
    // Moving empties group_, so the report is made once, even if a second write began before the
    // first one finished, and the wrapper stops keeping the group alive.
    if (auto g = std::move(group_)) report_(std::move(g), r);
    co_return r;
  }

  constant::ConnPtr inner_;
  std::shared_ptr<GroupBase> group_;  // until the first write is reported
  std::function<void(std::shared_ptr<GroupBase>, const constant::IoResult&)> report_;
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string(s));
}

GroupBase::GroupBase(GroupBaseOptions o)
    : outbound::Base(outbound::BaseOption{.Name = o.Name, .Type = o.Type}),
      disableUDP_(o.DisableUDP),
      testUrl_(std::move(o.TestURL)),
      expectedStatus_(std::move(o.ExpectedStatus)),
      expected_(std::move(o.Expected)),
      ex_(std::move(o.Executor)),
      hidden_(o.Hidden),
      icon_(std::move(o.Icon)),
      filters_(std::move(o.Filters)),
      excludeFilters_(std::move(o.ExcludeFilters)),
      excludeTypes_(std::move(o.ExcludeTypes)),
      providers_(std::move(o.Providers)),
      testTimeoutMs_(o.TestTimeoutMs == 0 ? 5000 : o.TestTimeoutMs),
      maxFailedTimes_(o.MaxFailedTimes == 0 ? 5 : o.MaxFailedTimes),
      emptyFallback_(std::move(o.EmptyFallback)),
      maxConcurrentTests_(std::max<size_t>(1, o.MaxConcurrentTests)) {}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

// Returns an immutable snapshot that stays valid for its holder when another thread stores a new
// one. The list is built outside the lock, so two threads may build at once; if the older result
// is stored last, its versions no longer match and the next call builds again.
GroupBase::MembersPtr GroupBase::members(bool touch) const {
  if (touch) {
    for (const auto& p : providers_) p->Touch();
  }
  {
    std::lock_guard lock(membersMu_);
    if (cached_ && versions_.size() == providers_.size()) {
      bool same = true;
      for (size_t i = 0; i < providers_.size() && same; ++i) {
        same = providers_[i]->Version() == versions_[i];
      }
      if (same) return cached_;
    }
  }
  // Versions first: a replacement that lands while the list is built makes the next call
  // build again rather than keep a stale list.
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) versions.push_back(p->Version());
  MembersPtr built = build();
  // This list with only the empty fallback is not cached, so a group without members builds again
  // on each call until a provider has some.
  if (built->List.empty()) {
    auto fb = std::make_shared<Members>();
    fb->List.push_back(emptyFallback_);
    fb->Index.emplace(emptyFallback_->Name(), 0);
    return fb;
  }
  std::lock_guard lock(membersMu_);
  versions_ = std::move(versions);
  cached_ = built;
  return built;
}

// Merges the providers' lists in their order, then applies the exclusions. With filters, a
// provider's members come out in filter order, and in list order within one filter. Members of a
// Compatible provider skip the filters but not the exclusions. Without filters, or with just one,
// a name found in two providers stays in the list twice, and the index leads to the first.
GroupBase::MembersPtr GroupBase::build() const {
  constant::ProxyList list;
  if (filters_.empty()) {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      list.insert(list.end(), ps->begin(), ps->end());
    }
  } else {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      if (p->VehicleType() == constant::VehicleType::Compatible) {
        list.insert(list.end(), ps->begin(), ps->end());
        continue;
      }
      std::unordered_set<std::string_view> taken;
      for (const auto& re : filters_) {
        for (const auto& proxy : *ps) {
          if (taken.count(proxy->Name()) || !re.Match(proxy->Name())) continue;
          taken.insert(proxy->Name());
          list.push_back(proxy);
        }
      }
    }
    // The pass above ordered members only within each provider, so this one repeats it over all of
    // them. With filters HK and JP, the lists [HK-1, JP-1] and [JP-2, HK-2] give HK-1, JP-1, HK-2,
    // JP-2 above and HK-1, HK-2, JP-1, JP-2 here. It also keeps a name found in two providers only
    // once.
    if (providers_.size() > 1 && filters_.size() > 1) {
      constant::ProxyList ordered;
      ordered.reserve(list.size());
      std::unordered_set<std::string_view> taken;
      for (const auto& re : filters_) {
        for (const auto& proxy : list) {
          if (taken.count(proxy->Name()) || !re.Match(proxy->Name())) continue;
          taken.insert(proxy->Name());
          ordered.push_back(proxy);
        }
      }
      // What no filter matched can only come from a Compatible provider; it goes last rather than
      // being lost.
      for (const auto& proxy : list) {
        if (taken.insert(proxy->Name()).second) ordered.push_back(proxy);
      }
      list = std::move(ordered);
    }
  }
  if (!excludeFilters_.empty()) {
    std::erase_if(list, [&](const ProxyPtr& p) {
      for (const auto& re : excludeFilters_) {
        if (re.Match(p->Name())) return true;
      }
      return false;
    });
  }
  if (!excludeTypes_.empty()) {
    std::erase_if(list, [&](const ProxyPtr& p) {
      auto t = constant::AdapterTypeString(p->Type());
      for (const auto& x : excludeTypes_) {
        if (equalFold(t, x)) return true;
      }
      return false;
    });
  }
  auto m = std::make_shared<Members>();
  m->List = std::move(list);
  m->Index.reserve(m->List.size());
  // emplace keeps the first entry of a repeated name. The keys are views of the names, so they
  // rely on the proxies that List holds.
  for (size_t i = 0; i < m->List.size(); ++i) m->Index.emplace(m->List[i]->Name(), i);
  return m;
}

bool GroupBase::SupportUDP() const {
  if (disableUDP_) return false;
  Metadata md;
  auto p = const_cast<GroupBase*>(this)->pick(md, false);
  return p && p->SupportUDP();
}

bool GroupBase::IsL3Protocol(const Metadata& md) const {
  auto p = const_cast<GroupBase*>(this)->pick(md, false);
  return p && p->IsL3Protocol(md);
}

net::awaitable<Result<constant::ConnPtr>> GroupBase::DialContext(const Context& ctx,
                                                                 Metadata& md) {
  ProxyPtr p = pick(md, true);
  auto c = co_await p->DialContext(ctx, md);
  if (!c) {
    if (countsTCPFailures()) onDialFailed(p->Type(), c.error());
    co_return c;
  }
  constant::ConnPtr conn = std::move(*c);
  // A dial that returned before the handshake proves nothing about the member yet, so the outcome
  // is taken from the first write. Other successful dials leave the failure count as it is.
  if (countsTCPFailures() && conn->NeedHandshake()) {
    AdapterType memberType = p->Type();
    conn = std::make_shared<firstWriteConn>(
        std::move(conn), shared_from_this(),
        [memberType](std::shared_ptr<GroupBase> g, const constant::IoResult& r) {
          if (r.Ec) {
            g->onDialFailed(memberType, Error(Sprintf("write: %s", r.Ec.message()), r.Ec));
          } else {
            g->onDialSucceeded();
          }
        });
  }
  // Done after the wrapping, so that the group is added to the connection the caller gets; the
  // wrapper took over the inner chains when it was made.
  conn->AppendToChains(*this);
  co_return conn;
}

net::awaitable<Result<constant::PacketConnPtr>> GroupBase::ListenPacketContext(const Context& ctx,
                                                                               Metadata& md) {
  ProxyPtr p = pick(md, true);
  auto c = co_await p->ListenPacketContext(ctx, md);
  if (!c) {
    if (countsUDPFailures()) onDialFailed(p->Type(), c.error());
    co_return c;
  }
  (*c)->AppendToChains(*this);
  co_return c;
}

void GroupBase::onDialFailed(AdapterType memberType, const Error& err) {
  switch (memberType) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return;
    default:
      break;
  }
  if (Is(err, outbound::kErrNoSupport)) return;
  auto self = shared_from_this();
  bool isRefused = refused(err);
  net::post(ex_, [self, isRefused] {
    if (isRefused) {
      self->startHealthCheck();
      return;
    }
    bool start = false;
    {
      std::lock_guard lock(self->failedMu_);
      auto now = std::chrono::steady_clock::now();
      // The window runs from the first failure. With a limit of 5 and 5000 ms, failures at 0, 1,
      // 2, 3 and 4 s start a check; if the fifth comes at 6 s instead, the count goes to 0 and
      // that failure is not counted either.
      if (++self->failedTimes_ == 1) {
        log::Debugln("ProxyGroup: %s first failed", self->Name());
        self->failedTime_ = now;
      } else if (now - self->failedTime_ > std::chrono::milliseconds(self->testTimeoutMs_)) {
        self->failedTimes_ = 0;  // the run is over; the next failure starts a new one
        return;
      } else {
        log::Debugln("ProxyGroup: %s failed count: %d", self->Name(), self->failedTimes_);
      }
      // A limit of 1 means the first failure already starts the check.
      if (self->failedTimes_ >= self->maxFailedTimes_) {
        log::Warnln("because %s failed multiple times, activate health check", self->Name());
        start = true;
      }
    }
    if (start) self->startHealthCheck();
  });
}

void GroupBase::onDialSucceeded() {
  if (failedTesting_.load()) return;
  std::lock_guard lock(failedMu_);
  failedTimes_ = 0;
}

void GroupBase::startHealthCheck() {
  auto self = shared_from_this();
  net::co_spawn(net::make_strand(ex_), [self]() -> net::awaitable<void> { co_await self->healthCheck(); },
                net::detached);
}

net::awaitable<void> GroupBase::healthCheck() {
  // The exchange lets one run through; a call made while it is on returns at once without waiting.
  if (failedTesting_.exchange(true)) co_return;
  // Done here and again at the end, so that a choice cached while the members were being tested is
  // dropped as well.
  onHealthCheck();
  struct shared {
    std::atomic<size_t> left{0};
    async::Event done;
  };
  auto st = std::make_shared<shared>();
  // Set to the full number before the first spawn, or an early finisher could bring it to zero
  // while others are still to start.
  st->left.store(providers_.size());
  for (const auto& p : providers_) {
    net::co_spawn(net::make_strand(ex_), [p]() -> net::awaitable<void> { co_await p->HealthCheck(); },
                  [st](std::exception_ptr) {
                    if (st->left.fetch_sub(1) == 1) st->done.Set();
                  });
  }
  if (!providers_.empty()) co_await st->done.Wait();
  onHealthCheck();
  {
    std::lock_guard lock(failedMu_);
    failedTimes_ = 0;
  }
  failedTesting_.store(false);
}

net::awaitable<Result<DelayMap>> GroupBase::URLTest(const Context& ctx, std::string url,
                                                    constant::StatusRanges expected) {
  auto m = members(false);
  struct shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> workers{0};
    std::mutex mu;
    DelayMap result;
    async::Event done;
  };
  auto st = std::make_shared<shared>();
  // Each worker takes the next index until the list is used up, so an entry is tested once. With
  // 250 members and a limit of 100, 100 workers start and the other 150 members wait for one to
  // come free.
  const size_t n = std::min(maxConcurrentTests_, m->List.size());
  st->workers.store(n);
  // The test's own copies: the workers may outlive a caller that stopped waiting.
  auto job = std::make_shared<std::tuple<MembersPtr, std::string, constant::StatusRanges, Context>>(
      m, std::move(url), std::move(expected), ctx);
  for (size_t w = 0; w < n; ++w) {
    net::co_spawn(
        net::make_strand(ex_),
        [st, job]() -> net::awaitable<void> {
          auto& [members, u, want, c] = *job;
          for (size_t i; (i = st->next.fetch_add(1)) < members->List.size();) {
            const ProxyPtr& p = members->List[i];
            // A member not reached by the deadline is tested with it passed, which records it
            // as timed out without a connection.
            auto d = co_await p->URLTest(c, u, want);
            if (d) {
              std::lock_guard lock(st->mu);
              st->result[p->Name()] = *d;
            }
          }
        },
        [st](std::exception_ptr) {
          if (st->workers.fetch_sub(1) == 1) st->done.Set();
        });
  }
  if (n > 0) co_await st->done.Wait();
  std::lock_guard lock(st->mu);
  if (st->result.empty()) co_return Fail(kErrAllTimeout);
  co_return std::move(st->result);
}

void GroupBase::baseJSON(std::string& out) const {
  // Writes bare keys without the outer braces or a comma at either end; the caller adds them.
  out += "\"type\":";
  AppendJSONString(out, constant::AdapterTypeString(Type()));
  out += ",\"all\":[";
  auto m = members(false);
  for (size_t i = 0; i < m->List.size(); ++i) {
    if (i) out += ',';
    AppendJSONString(out, m->List[i]->Name());
  }
  out += "],\"hidden\":";
  out += hidden_ ? "true" : "false";
  out += ",\"icon\":";
  AppendJSONString(out, icon_);
  out += ",\"emptyFallback\":";
  AppendJSONString(out, emptyFallback_ ? emptyFallback_->Name() : std::string());
}

}  // namespace korvel::outboundgroup
