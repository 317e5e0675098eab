// Proxies, groups, providers and delay tests, and the health-check forwarder that pushes
// every changed delay to the application.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <shared_mutex>
#include <thread>

#include "adapter/outboundgroup/group.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/provider.hpp"
#include "common/format.hpp"
#include "component/cachefile/cachefile.hpp"
#include "core/delays.hpp"
#include "core/engine.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/server.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "log/backstop.hpp"
#include "log/log.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/tunnel.hpp"

namespace json = boost::json;

namespace korvel::core {

namespace {

namespace net = boost::asio;
using constant::ProxyPtr;

// ---- what the application sees of proxies

std::shared_mutex gDescriptionsMu;
// Proxy name to description. SetDescriptions replaces the whole map under the exclusive lock;
// GetProxies reads it under the shared one.
std::map<std::string, std::string, std::less<>> gDescriptions;

// Last-pushed delays: "name|url" -> "time-ns:delay".
std::mutex gPushedMu;
// Guarded by gPushedMu. The time is part of the value, so a new test that measures the same delay
// still counts as a change and is pushed.
std::unordered_map<std::string, std::string> gPushed;

std::atomic<int64_t> gLastTouch{0};  // Unix ns: when the providers were last touched

int64_t unixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Pushes delay messages in writes of up to 64 KiB rather than one write each.
class delayBatch {
 public:
  // Whatever is still buffered goes out when the batch leaves scope, so the scope of a delayBatch
  // decides when its last messages are sent.
  ~delayBatch() { flush(); }
  void Add(const Delay& d) {
    AppendMessageLine(lines_, kMessageDelay, json::serialize(DelayToJson(d)));
    // The size is checked after the append, so a write can exceed 64 KiB by part of one message.
    if (lines_.size() >= 64 * 1024) flush();
  }
  void flush() {
    if (!lines_.empty()) Channel().SendLines(lines_);
    lines_.clear();
  }

 private:
  std::string lines_;
};

// Touches every provider (they are in use while the application looks).
void touchProviders() {
  for (const auto& [name, p] : *tunnel::Default().Providers()) p->Touch();
  gLastTouch.store(unixNs());
}

// Null for a null proxy or one that is not a group. The result is a borrowed pointer: the caller
// must keep the proxy alive while using it.
outboundgroup::ProxyGroup* asGroup(const ProxyPtr& p) {
  return p ? dynamic_cast<outboundgroup::ProxyGroup*>(p->Adapter().get()) : nullptr;
}

// Looks only at the newest history entry and queues it unless that same entry was the last one
// pushed for this name and URL.
void emitLatestDelay(const std::string& name, const std::string& url,
                     const std::vector<constant::DelayHistory>& history, delayBatch& out) {
  if (history.empty()) return;
  const auto& last = history.back();
  int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(last.Time.time_since_epoch()).count();
  std::string key = name + "|" + url;
  std::string value = std::to_string(t) + ":" + std::to_string(last.Delay);
  {
    std::lock_guard lock(gPushedMu);
    // A new key starts as an empty string, which never equals a value holding ":", so the first
    // result always goes out. Comparing and storing under one lock keeps two overlapping passes
    // from both pushing the same entry.
    auto& stored = gPushed[key];
    if (stored == value) return;
    stored = std::move(value);
  }
  // A stored delay of 0 is a failed test and is sent as -1, because the application receives 0 as
  // "testing" (see checkGroup).
  out.Add(Delay{url, name, last.Delay == 0 ? -1 : static_cast<int32_t>(last.Delay)});
}

// The health-check forwarder: one generation at a time, each on a thread of its own that
// sleeps between its passes.
struct forwarder {
  std::mutex mu;  // the forwarder lock
  // Null while no generation runs. Each generation has its own flag, shared with its thread, so
  // starting a new one cannot revive an old thread that has not yet noticed its stop.
  std::shared_ptr<std::atomic<bool>> stop;
  std::condition_variable_any wake;
};
// Never destroyed, so a detached thread still waiting on `wake` at process exit does not touch a
// dead object.
forwarder& fwd() {
  static auto* f = new forwarder;
  return *f;
}

void forwardLoop(std::shared_ptr<std::atomic<bool>> stop, std::chrono::seconds fg) {
  constexpr auto kBackground = std::chrono::minutes(5);
  log::Infoln("[HealthCheck] forwarder fg interval: %s, bg interval: %s", fg,
              std::chrono::duration_cast<std::chrono::seconds>(kBackground));
  // Protects no data: wait_for needs a lock, and this one belongs to this thread alone.
  std::mutex waitMu;
  std::unique_lock lock(waitMu);
  auto& f = fwd();
  // Sleeps for d or until stopped; false means stop. The flag is tested before sleeping, so a
  // generation already stopped leaves at once, even with d = 0.
  auto wait = [&](std::chrono::milliseconds d) {
    f.wake.wait_for(lock, d, [&] { return stop->load(); });
    return !stop->load();
  };
  // These are gaps, not offsets: the early passes fall about 0, 700, 1500 and 3000 ms after the
  // start, plus the time the passes take, to pick up first results quickly.
  for (auto d : {0, 700, 800, 1500}) {
    if (!wait(std::chrono::milliseconds(d))) return;
    if (State().uiActive.load()) log::RunGuarded("[HealthCheck] forwarder", ForwardHealthCheckDelays);
  }
  for (;;) {
    // With fg = 30 s the background wait is 300 s; with fg = 600 s both are 600 s. The choice is
    // made before the wait, so a UI that becomes active midway does not shorten it; SetUiActive
    // runs a pass of its own for that case.
    auto d = State().uiActive.load() ? fg : std::max<std::chrono::seconds>(fg, kBackground);
    if (!wait(std::chrono::duration_cast<std::chrono::milliseconds>(d))) return;
    if (State().uiActive.load()) log::RunGuarded("[HealthCheck] forwarder", ForwardHealthCheckDelays);
  }
}

}  // namespace

// Builds one view by name from the tunnel's proxies and those of every provider, so groups and
// provider members can be looked up alike.
ProxyView ProxiesWithProviders() {
  auto& t = tunnel::Default();
  auto proxies = t.Proxies();
  auto providers = t.Providers();
  ProxyView view(proxies->begin(), proxies->end());
  for (const auto& [name, p] : *providers) {
    // Assignment, not insertion: a provider's proxy replaces a tunnel proxy of the same name, and
    // among providers the last one visited wins.
    for (const auto& proxy : *p->Proxies()) view[proxy->Name()] = proxy;
  }
  return view;
}

// The new map is built before the lock is taken, so readers wait only for the swap. Nothing is
// merged with the old map: an empty list removes every description.
void SetDescriptions(const std::vector<korvel::value::Value>& rawProxies) {
  std::map<std::string, std::string, std::less<>> m;
  // A missing key and a value that is not a string both read as empty, so such entries are skipped
  // rather than reported.
  auto text = [](const korvel::value::Value& e, const char* key) {
    auto v = e.Get(key);
    return v && v->kind() == korvel::value::Kind::kString ? std::string(v->Text()) : std::string();
  };
  for (const auto& e : rawProxies) {
    if (!e || !e->IsMap()) continue;
    std::string name = text(e, "name");
    if (name.empty()) continue;
    std::string d = text(e, "serverDescription");
    if (d.empty()) d = text(e, "server-description");
    // For a repeated name the later description wins, but a later entry without one leaves the
    // earlier in place.
    if (!d.empty()) m[name] = std::move(d);
  }
  std::unique_lock lock(gDescriptionsMu);
  gDescriptions = std::move(m);
}

// After this the next forwarding pass sends the latest delay of every proxy that has a history,
// changed or not.
void ClearPushedDelays() {
  std::lock_guard lock(gPushedMu);
  gPushed.clear();
}

int64_t LastProviderTouch() { return gLastTouch.load(); }

void TouchProviders() { touchProviders(); }

// Takes the state lock itself, and only to touch the providers and collect the view; histories are
// read and messages sent after it is released, so a slow write does not hold up the state. Does
// nothing without a configuration.
void ForwardHealthCheckDelays() {
  ProxyView view;
  {
    std::lock_guard lock(State().mu);
    if (!State().hasConfig) return;
    touchProviders();
    view = ProxiesWithProviders();
  }
  delayBatch out;
  for (const auto& [name, p] : view) {
    // The proxy's main history is keyed with an empty URL: proxy "A" uses the key "A|", and each
    // extra history uses "A|" followed by its URL, so they are tracked apart.
    emitLatestDelay(name, "", p->DelayHistory(), out);
    for (const auto& [url, st] : p->ExtraDelayHistories()) emitLatestDelay(name, url, st.History, out);
  }
}

// Also serves as a restart: a running generation is told to stop before the new one gets its flag.
// Setting the touch time to now makes the screen-on catch-up in SetScreenActive count from this
// start.
void StartHealthCheckForwarder() {
  ClearPushedDelays();
  gLastTouch.store(unixNs());
  auto& f = fwd();
  std::lock_guard lock(f.mu);
  if (f.stop) {
    f.stop->store(true);
    f.wake.notify_all();
  }
  f.stop = std::make_shared<std::atomic<bool>>(false);
  // Never below 30 s: a setting of 10 gives 30, 120 stays 120. It is read once here, so a changed
  // setting applies from the next start.
  auto fg = std::chrono::seconds(std::max<int64_t>(State().foregroundIntervalSeconds, 30));
  std::thread([stop = f.stop, fg] { forwardLoop(stop, fg); }).detach();
}

// Signals without joining, so a pass under way may still finish after this returns. Shutdown calls
// this with the state lock held, and a pass takes that lock too: waiting for the thread here could
// deadlock.
void StopHealthCheckForwarder() {
  auto& f = fwd();
  std::lock_guard lock(f.mu);
  if (!f.stop) return;
  f.stop->store(true);
  f.wake.notify_all();
  f.stop.reset();
}

// Applies saved choices, group name to member name. Names that are no longer present or are not
// selectable are skipped silently.
void PatchSelectGroups(const std::map<std::string, std::string>& selected) {
  if (selected.empty()) return;
  for (const auto& [name, p] : ProxiesWithProviders()) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto* s = dynamic_cast<outboundgroup::SelectAble*>(p->Adapter().get())) {
      s->ForceSet(it->second);
    }
  }
}

void StartInitialProviderChecks() {
  for (const auto& [name, p] : *tunnel::Default().Providers()) {
    // The groups' own providers are left out here; CheckAllProviders includes them.
    if (p->VehicleType() == constant::VehicleType::Compatible) continue;
    // Each check gets its own strand, so the providers can be checked in parallel and this call
    // returns without waiting for them.
    net::co_spawn(net::make_strand(tunnel::Default().Executor()), p->HealthCheck(),
                  log::Detached("[HealthCheck] an initial provider check"));
  }
}

void CheckAllProviders() {
  for (const auto& [name, p] : *tunnel::Default().Providers()) {
    net::co_spawn(net::make_strand(tunnel::Default().Executor()), p->HealthCheck(),
                  log::Detached("[HealthCheck] a provider check"));
  }
}

}  // namespace korvel::core

namespace korvel::core::handlers {

namespace {

namespace net = boost::asio;
using constant::ProxyPtr;

// At most this many delay tests run at once; the others wait for a slot, holding no thread.
AsyncSlots& delaySlots() {
  static auto* slots = new AsyncSlots(50);
  return *slots;
}

// A new strand on each call: the steps of one task never overlap, but separate tasks may run at
// the same time.
net::any_io_executor taskStrand() { return net::make_strand(tunnel::Default().Executor()); }

// A delay test, on a strand of the engine's shared context: its waits (a slot, the test's
// own connection) hold no thread.
net::awaitable<void> testDelay(std::string payload, Done done) {
  // The slot is taken before the payload is even decoded, so a malformed request waits its turn
  // too. The guard follows at once so that each early return below gives the slot back.
  co_await delaySlots().Acquire();
  async::SlotGuard slot(delaySlots());
  auto obj = DecodeObject(payload, "TestDelayParams");
  if (!obj) co_return done("");
  std::string name, url;
  int64_t timeout = 0;
  if (!ReadString(*obj, "proxy-name", "TestDelayParams", name) ||
      !ReadString(*obj, "test-url", "TestDelayParams", url) ||
      !ReadInt(*obj, "timeout", "TestDelayParams", timeout)) {
    co_return done("");
  }
  auto view = ProxiesWithProviders();
  auto it = view.find(name);
  // An unknown proxy is answered as a failed test, with the URL as it was sent: the default is
  // filled in only afterwards.
  if (it == view.end()) co_return done(json::serialize(DelayToJson(Delay{"", name, -1})));
  if (url.empty()) url = DefaultTestUrl();
  // Bounded so that the deadline cannot overflow the clock (a huge value came back at once
  // as a failed test).
  constexpr int64_t kMaxTimeoutMs = 24LL * 3600 * 1000;
  // A negative timeout becomes 0 and anything above 86,400,000 ms (24 hours) is cut to that.
  auto ctx = constant::Context::WithTimeout(
      std::chrono::milliseconds(std::clamp<int64_t>(timeout, 0, kMaxTimeoutMs)));
  const constant::StatusRanges anyStatus;  // named: g++ 12 mishandles braced temporaries in co_await
  auto d = co_await it->second->URLTest(ctx, url, anyStatus);
  Delay rec{url, name, -1};
  // An error and a measured 0 both leave the -1 set above.
  if (d && *d != 0) rec.Value = *d;
  done(json::serialize(DelayToJson(rec)));
  // A failure goes only into the reply; a success is also sent as a message. It is not noted in
  // gPushed, so the forwarder may send the same result again.
  if (rec.Value > 0) SendMessage(kMessageDelay, DelayToJson(rec));
}

// One group's test for the healthCheck action.
net::awaitable<void> checkGroup(ProxyPtr proxy, std::string url) {
  // Not null: healthCheckTask passes only proxies for which asGroup succeeded. The proxy is taken
  // by value, so the group stays alive across the awaits.
  auto* g = asGroup(proxy);
  const std::string& name = proxy->Name();
  log::Infoln("[HealthCheck] testing group: %s url: %s", name, url);
  // Members shown as testing and not yet answered. With A, B and C started and results for A and
  // C, only B remains and is sent as -1; if the whole test fails, all three are.
  std::set<std::string> started;
  {
    // The inner scope makes this batch flush before the test is awaited; otherwise "testing" could
    // arrive together with the results.
    delayBatch out;
    for (const auto& pd : g->Providers()) {
      for (const auto& p : *pd->Proxies()) {
        // A member offered by several providers is announced once.
        if (started.insert(p->Name()).second) out.Add(Delay{url, p->Name(), 0});
      }
    }
  }
  const auto ctx = constant::Context::WithTimeout(std::chrono::seconds(10));
  const constant::StatusRanges anyStatus;
  auto r = co_await g->URLTest(ctx, url, anyStatus);
  delayBatch out;
  if (!r) {
    log::Warnln("[HealthCheck] group %s error: %v", name, r.error());
  } else {
    for (const auto& [member, delay] : *r) {
      out.Add(Delay{url, member, static_cast<int32_t>(delay)});
      started.erase(member);
    }
    log::Infoln("[HealthCheck] group %s done, %d results", name, r->size());
  }
  // Every member shown as testing that gave no answer failed: it must not stay "testing"
  // until the forwarder's next pass.
  for (const auto& member : started) out.Add(Delay{url, member, -1});
}

net::awaitable<void> healthCheckTask(std::optional<std::string> only, std::string testUrl, Done done) {
  auto proxies = tunnel::Default().Proxies();
  for (const auto& [name, p] : *proxies) {
    // A name that matches no group tests nothing, and the reply is the same empty string as after
    // a full run.
    if (only && name != *only) continue;
    auto* g = asGroup(p);
    if (!g) continue;
    std::string url;
    // The first provider of the group with a check URL of its own decides; the configured test URL
    // is the fallback.
    for (const auto& pd : g->Providers()) {
      url = pd->HealthCheckURL();
      if (!url.empty()) break;
    }
    if (url.empty()) url = testUrl;
    // Groups are tested one after another, each with its own 10-second deadline, so the reply may
    // take that long times the number of groups.
    co_await checkGroup(p, url);
  }
  done("");
}

net::awaitable<void> probeTask(std::string testUrl, Done done) {
  auto proxies = tunnel::Default().Proxies();
  auto it = proxies->find("GLOBAL");
  if (it == proxies->end()) co_return done("");
  const auto ctx = constant::Context::WithTimeout(std::chrono::seconds(5));
  const constant::StatusRanges anyStatus;
  auto d = co_await it->second->URLTest(ctx, testUrl, anyStatus);
  // An empty reply covers a missing GLOBAL, a failed test and a delay of 0 alike.
  done(d && *d != 0 ? "ok" : "");
}

// The providers the application may list and update: every one but the groups' own.
std::map<std::string, constant::ProxyProviderPtr> externalNow() {
  std::map<std::string, constant::ProxyProviderPtr> out;
  for (const auto& [name, p] : *tunnel::Default().Providers()) {
    if (p->VehicleType() != constant::VehicleType::Compatible) out[name] = p;
  }
  return out;
}

// The external provider map as the last getExternalProviders left it.
std::map<std::string, constant::ProxyProviderPtr> gExternal;

json::object externalJSON(const constant::ProxyProviderPtr& p) {
  json::object o;
  o["name"] = p->Name();
  o["type"] = constant::ProviderTypeString(p->Type());
  o["vehicle-type"] = constant::VehicleTypeString(p->VehicleType());
  o["count"] = p->Count();
  o["path"] = p->VehiclePath();
  o["update-at"] = provider::FormatUpdatedAt(p->UpdatedAt());
  if (auto info = p->SubscriptionInfo()) {
    o["subscription-info"] = json::object{{"Upload", info->Upload},
                                          {"Download", info->Download},
                                          {"Total", info->Total},
                                          {"Expire", info->Expire}};
  } else {
    o["subscription-info"] = nullptr;
  }
  return o;
}

net::awaitable<void> updateTask(constant::ProxyProviderPtr p, Done done) {
  auto st = co_await p->Update();
  // An empty reply means success; otherwise it is the error text.
  done(st ? "" : st.error().Text());
}

net::awaitable<void> sideLoadTask(constant::ProxyProviderPtr p, std::string bytes, Done done) {
  auto st = co_await p->SideUpdate(std::move(bytes));
  done(st ? "" : st.error().Text());
}

}  // namespace

// Assembles the object by hand from each proxy's own JSON text, splicing in the description
// without parsing that text again. The state lock is taken before the descriptions lock; keep that
// order wherever both are needed.
std::string GetProxies(const value&) {
  std::lock_guard lock(State().mu);
  if (!State().hasConfig) return "{}";  // no configuration: no proxies to show yet
  std::shared_lock dl(gDescriptionsMu);
  const auto view = ProxiesWithProviders();
  std::string out;
  out.reserve(64 + view.size() * 512);
  out += '{';
  for (const auto& [name, p] : view) {
    auto text = p->MarshalJSON();
    // Leaves out a proxy whose text is not an object. The splice below relies on this check when
    // it cuts off the closing brace.
    if (!text || text->size() < 2 || text->front() != '{' || text->back() != '}') continue;
    // Longer than the opening brace means a member was already written, so the comma is right even
    // if the first proxies were skipped.
    if (out.size() > 1) out += ',';
    out += json::serialize(json::string_view(name));
    out += ':';
    auto d = gDescriptions.find(name);
    if (d == gDescriptions.end() || d->second.empty()) {
      out += *text;
      continue;
    }
    // {"a":1} becomes {"a":1,"serverDescription":"x"}, while {} gets no comma and becomes
    // {"serverDescription":"x"}.
    out.append(*text, 0, text->size() - 1);
    if (text->size() > 2) out += ',';
    out += "\"serverDescription\":";
    out += json::serialize(json::string_view(d->second));
    out += '}';
  }
  out += '}';
  return out;
}

// The handlers below that take the state lock run on the state queue (their table rows say
// so): taking it there holds up no other kind of action.

void ChangeProxy(const value& data, Done done) {
  auto obj = DecodeObject(data.as_string(), "ChangeProxyParams");
  if (!obj) return done(obj.error().Text());
  std::string group, proxy;
  if (auto s = ReadString(*obj, "group-name", "ChangeProxyParams", group); !s) {
    return done(s.error().Text());
  }
  if (auto s = ReadString(*obj, "proxy-name", "ChangeProxyParams", proxy); !s) {
    return done(s.error().Text());
  }
  // An empty proxy-name is a valid request that clears the choice, so a missing or null key has to
  // be told apart from an empty string.
  auto present = [&](const char* key) {
    auto it = obj->find(key);
    return it != obj->end() && !it->value().is_null();
  };
  if (!present("group-name") || !present("proxy-name")) {
    return done("missing group-name or proxy-name");
  }
  ProxyPtr p;
  {
    std::lock_guard lock(State().mu);
    auto view = ProxiesWithProviders();
    auto it = view.find(group);
    if (it == view.end()) return done("Not found group");
    p = it->second;
  }
  if (!p->Adapter()) return done("Group is not a proxy adapter");
  if (!dynamic_cast<outboundgroup::SelectAble*>(p->Adapter().get())) {
    return done("Group is not selectable");
  }
  // Choosing may test the member first (fallback): that wait holds no lock and no thread.
  net::co_spawn(
      taskStrand(),
      [p, group, proxy, done]() -> net::awaitable<void> {
        // The cast was checked before the spawn, so this is not null, and the captured p keeps the
        // adapter alive. The captures live in the lambda, which is passed uncalled so that
        // co_spawn keeps it for the coroutine's lifetime.
        auto* s = dynamic_cast<outboundgroup::SelectAble*>(p->Adapter().get());
        if (proxy.empty()) {
          s->ForceSet("");
        } else if (auto st = co_await s->Set(proxy); !st) {
          co_return done(st.error().Text());
        }
        // Kept for the next start, as a choice made through the controller is. The reply waits
        // for the write: the process may end right after it, and a queued write would be lost.
        auto stored = co_await cachefile::Cache().SetSelected(group, proxy).Async();
        // A failed write is only logged: the choice is already in force, so the reply still
        // reports success.
        if (!stored) log::Warnln("[Control] store selection of %s: %s", group, stored.error());
        done("");
      },
      log::Detached("[Control] changeProxy"));
}

void AsyncTestDelay(const value& data, Done done) {
  // The text is copied because the coroutine can outlive the caller's data.
  net::co_spawn(taskStrand(), testDelay(std::string(data.as_string()), done),
                log::Detached("[Delay] a delay test"));
}

void HealthCheck(const value& data, Done done) {
  std::string testUrl;
  {
    std::lock_guard lock(State().mu);
    testUrl = State().testUrl;
  }
  std::optional<std::string> only;
  // Anything but a string means all groups. An empty string is still a name, and so does not
  // select them all.
  if (data.is_string()) only = std::string(data.as_string());
  net::co_spawn(taskStrand(), healthCheckTask(std::move(only), std::move(testUrl), done),
                log::Detached("[HealthCheck] a group check"));
}

void HealthProbe(const value&, Done done) {
  std::string testUrl;
  {
    std::lock_guard lock(State().mu);
    if (!State().hasConfig) return done("");
    testUrl = State().testUrl;
  }
  net::co_spawn(taskStrand(), probeTask(std::move(testUrl), done),
                log::Detached("[HealthCheck] a probe"));
}

value GetExternalProviders(const value&) {
  std::lock_guard lock(State().mu);
  // Refreshes the snapshot that GetExternalProvider searches; until this has run, that handler
  // finds nothing.
  gExternal = externalNow();
  json::array list;
  for (const auto& [name, p] : gExternal) list.push_back(externalJSON(p));
  return json::string(json::serialize(list));
}

value GetExternalProvider(const value& data) {
  std::lock_guard lock(State().mu);
  auto it = gExternal.find(std::string(data.as_string()));
  if (it == gExternal.end()) return json::string("");
  return json::string(json::serialize(externalJSON(it->second)));
}

void UpdateExternalProvider(const value& data, Done done) {
  constant::ProxyProviderPtr p;
  {
    std::lock_guard lock(State().mu);
    // Searches the providers as they are now, not the snapshot, so an update works without a prior
    // listing and cannot reach a provider that has since been removed.
    auto now = externalNow();
    auto it = now.find(std::string(data.as_string()));
    if (it == now.end()) return done("external provider is not exist");
    p = it->second;
  }
  net::co_spawn(taskStrand(), updateTask(std::move(p), done),
                log::Detached("[Provider] an update"));
}

void SideLoadExternalProvider(const value& data, Done done) {
  auto obj = DecodeObject(data.as_string(), "SideLoadParams");
  std::string name, payload;
  if (!obj) return done(obj.error().Text());
  if (auto s = ReadString(*obj, "providerName", "SideLoadParams", name); !s) {
    return done(s.error().Text());
  }
  if (auto s = ReadString(*obj, "data", "SideLoadParams", payload); !s) {
    return done(s.error().Text());
  }
  constant::ProxyProviderPtr p;
  {
    std::lock_guard lock(State().mu);
    auto now = externalNow();
    auto it = now.find(name);
    if (it == now.end()) return done("external provider is not exist");
    p = it->second;
  }
  // Checked after the lookup, so an unknown name and a provider that does not accept side loads
  // get different replies.
  if (!p->IsSetProvider()) return done("not external provider");
  net::co_spawn(taskStrand(), sideLoadTask(std::move(p), std::move(payload), done),
                log::Detached("[Provider] a side load"));
}

}  // namespace korvel::core::handlers
