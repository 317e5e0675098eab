// Traffic, connections, memory, log streaming, application activity, geo data, version,
// shutdown and crash.

#include <malloc.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unordered_set>
#include <condition_variable>

#include "common/format.hpp"
#include "core/forwarders.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "executor/executor.hpp"
#include "log/log.hpp"
#include "tunnel/statistic/manager.hpp"

namespace json = boost::json;

namespace korvel::core::handlers {

namespace {

statistic::Manager& stats() { return statistic::DefaultManager(); }

std::string trafficJson(int64_t down, int64_t up) {
  return Sprintf("{\"down\":%d,\"up\":%d}", down, up);
}

// The log forwarder: at most one subscription, pushed as "log" messages while the UI is active.
struct LogForwarder {
  std::mutex mu;
  log::SubscriptionPtr sub;

  void Start() {
    std::lock_guard lock(mu);
    stopLocked();
    // Events below the level in force are dropped here anyway, so they are not sent at all.
    auto s = log::Subscribe(log::Filter::kLevelInForce);
    if (!s) return;
    sub = *s;
    std::thread([sub = sub] {
      while (auto ev = sub->Receive()) {
        if (ev->LogLevel < log::CurrentLevel()) continue;
        if (ev->Payload.find("http: Server closed") != std::string::npos) continue;
        if (!State().uiActive.load()) continue;
        json::object o;
        o["LogLevel"] = log::LevelText(ev->LogLevel);
        o["Payload"] = ev->Payload;
        SendMessage(kMessageLog, std::move(o));
      }
    }).detach();
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopLocked();
  }
  void stopLocked() {
    if (sub) log::UnSubscribe(sub);
    sub.reset();
  }
};

LogForwarder& logForwarder() {
  static auto* f = new LogForwarder;
  return *f;
}

// Pushes every connection once, within a tick of its start.
struct RequestForwarder {
  std::mutex mu;  // the forwarder lock: running state
  std::shared_ptr<std::atomic<bool>> stop;
  std::condition_variable_any wake;
  std::mutex knownMu;
  std::unordered_set<std::string> known;

  void Forward() {
    std::lock_guard lock(knownMu);
    std::unordered_set<std::string> seen;
    stats().Range([&](const statistic::TrackerPtr& t) {
      const std::string& id = t->ID();
      seen.insert(id);
      if (known.insert(id).second) {
        SendMessageRaw(kMessageRequest, statistic::Manager::TrackerInfoJSON(t->Info()));
      }
      return true;
    });
    for (auto it = known.begin(); it != known.end();) {
      it = seen.count(*it) ? std::next(it) : known.erase(it);
    }
  }
};

RequestForwarder& requestForwarder() {
  static auto* f = new RequestForwarder;
  return *f;
}

}  // namespace

value GetTraffic(const value&) {
  auto now = stats().Now();
  return json::string(trafficJson(now.Down, now.Up));
}

value GetTotalTraffic(const value&) {
  auto total = stats().Total();
  return json::string(trafficJson(total.Down, total.Up));
}

value ResetTraffic(const value&) {
  stats().ResetStatistic();
  return true;
}

value GetConnections(const value&) {
  std::lock_guard lock(State().mu);
  return json::string(stats().SnapshotJSON());
}

value CloseConnections(const value&) {
  std::lock_guard lock(State().mu);
  stats().CloseAllConnections();
  return true;
}

value ResetConnections(const value&) {
  std::lock_guard lock(State().mu);
  // Pooled upstream DNS connections are dropped here once the resolver keeps any.
  return true;
}

value CloseConnection(const value& data) {
  std::lock_guard lock(State().mu);
  return stats().CloseConnection(std::string(data.as_string()));
}

void GetMemory(const value&, Done done) {
  Go([done = std::move(done)] { done(std::to_string(stats().Memory())); });
}

value ForceGc(const value&) {
  Go([] {
    log::Infoln("[APP] request force GC");
    ::malloc_trim(0);
  });
  return true;
}

value StartLog(const value&) {
  logForwarder().Start();
  return true;
}

value StopLog(const value&) {
  logForwarder().Stop();
  return true;
}

value SetUiActive(const value& data) {
  bool active = data.is_bool() && data.as_bool();
  CoreState& st = State();
  st.uiActive.store(active);
  if (!active) {
    StopRequestForwarder();
    return true;
  }
  bool running;
  {
    std::lock_guard lock(st.mu);
    running = st.listenersRunning;
  }
  if (running) StartRequestForwarder();
  return true;
}

value SetScreenActive(const value& data) {
  bool active = data.is_bool() && data.as_bool();
  CoreState& st = State();
  bool was = st.screenActive.exchange(active);
  if (!active || was || !st.uiActive.load()) return true;
  std::lock_guard lock(st.mu);
  // Without a configuration there are no providers to catch up.
  return true;
}

void UpdateGeoData(const value& data, Done done) {
  auto obj = DecodeObject(data.as_string(), "GeoParams");
  std::string type, name;
  if (!obj) return done(obj.error().Text());
  if (auto s = ReadString(*obj, "geo-type", "GeoParams", type); !s) return done(s.error().Text());
  if (auto s = ReadString(*obj, "geo-name", "GeoParams", name); !s) return done(s.error().Text());
  Go([type, done = std::move(done)] {
    if (type == "ASN" || type == "MMDB" || type == "GeoIp" || type == "GeoSite") {
      return done(Sprintf("update %s database: geo data is not available in this build", type));
    }
    done("");
  });
}

void GetCountryCode(const value&, Done done) {
  Go([done = std::move(done)] {
    std::lock_guard lock(State().mu);
    done("");  // no country database is loaded
  });
}

value GetCoreVersion(const value&) { return json::string(CoreVersion()); }

value Shutdown(const value&) {
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  StopRequestForwarder();
  logForwarder().Stop();
  executor::StopListeners();
  executor::Shutdown();  // closes what is left and logs "Korvel shutting down"
  ::malloc_trim(0);
  st.initialised.store(false);
  st.listenersRunning = false;
  st.hasConfig = false;
  st.config.reset();
  return true;
}

value Crash(const value&) { return true; }

void CrashNow() {
  std::fputs("handle invoke crash\n", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(2);
}

}  // namespace korvel::core::handlers

namespace korvel::core {

void ForwardNewRequests() { handlers::requestForwarder().Forward(); }

void StartRequestForwarder() {
  {
    std::lock_guard lock(State().mu);
    if (!State().listenersRunning) return;
  }
  auto& f = handlers::requestForwarder();
  std::lock_guard lock(f.mu);
  if (f.stop) return;
  {
    std::lock_guard known(f.knownMu);
    f.known.clear();
  }
  f.stop = std::make_shared<std::atomic<bool>>(false);
  std::thread([stop = f.stop, &f] {
    std::mutex waitMu;
    std::unique_lock lock(waitMu);
    for (;;) {
      f.wake.wait_for(lock, std::chrono::seconds(4), [&] { return stop->load(); });
      if (stop->load()) return;
      f.Forward();
    }
  }).detach();
}

void StopRequestForwarder() {
  auto& f = handlers::requestForwarder();
  std::lock_guard lock(f.mu);
  if (!f.stop) return;
  f.stop->store(true);
  f.wake.notify_all();
  f.stop.reset();
  std::lock_guard known(f.knownMu);
  f.known.clear();
}

}  // namespace korvel::core
