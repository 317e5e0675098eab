// Traffic, connections, memory, log streaming, application activity, geo data, version,
// shutdown and crash.

#include <malloc.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/format.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "log/log.hpp"

namespace json = boost::json;

namespace korvel::core::handlers {

namespace {

// Resident memory of this process in bytes, 0 when it cannot be read.
uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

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
    auto s = log::Subscribe();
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

}  // namespace

value GetTraffic(const value&) { return json::string(trafficJson(0, 0)); }
value GetTotalTraffic(const value&) { return json::string(trafficJson(0, 0)); }
value ResetTraffic(const value&) { return true; }

value GetConnections(const value&) {
  std::lock_guard lock(State().mu);
  json::object snap;
  snap["downloadTotal"] = 0;
  snap["uploadTotal"] = 0;
  snap["connections"] = nullptr;
  snap["memory"] = 0;
  return json::string(json::serialize(snap));
}

value CloseConnections(const value&) {
  std::lock_guard lock(State().mu);
  return true;
}

value ResetConnections(const value&) {
  std::lock_guard lock(State().mu);
  return true;
}

value CloseConnection(const value&) {
  std::lock_guard lock(State().mu);
  return false;  // no tracked connection has this id
}

void GetMemory(const value&, Done done) {
  Go([done = std::move(done)] { done(std::to_string(residentBytes())); });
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
  State().uiActive.store(active);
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
  logForwarder().Stop();
  log::Warnln("Korvel shutting down");
  ::malloc_trim(0);
  st.initialised.store(false);
  st.listenersRunning = false;
  st.hasConfig = false;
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
