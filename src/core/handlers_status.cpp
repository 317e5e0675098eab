// Traffic, connections, memory, log streaming, application activity, geo data, version,
// shutdown and crash.

#include <malloc.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <optional>
#include <unordered_set>
#include <condition_variable>

#include "common/format.hpp"
#include "component/geodata/geodata.hpp"
#include "component/updater/updater.hpp"
#include "core/delays.hpp"
#include "core/forwarders.hpp"
#include "core/handlers.hpp"
#include "core/params.hpp"
#include "core/server.hpp"
#include "core/state.hpp"
#include "core/tasks.hpp"
#include "executor/executor.hpp"
#include "log/backstop.hpp"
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
      std::string lines;
      for (bool more = true; more;) {
        log::RunGuarded("[Log] forwarder", [&] { more = forwardBatch(*sub, lines); });
      }
    }).detach();
  }
  // Waits for events and sends those that are already queued together, in order, in one
  // write: under a burst of connection lines the forwarder wakes and writes once per batch.
  // False once the subscription is closed and drained.
  static bool forwardBatch(log::Subscription& sub, std::string& lines) {
    constexpr size_t kBatch = 64;
    auto ev = sub.Receive();
    if (!ev) return false;
    lines.clear();
    for (size_t n = 1; ev; ++n) {
      const bool wanted = ev->LogLevel >= log::CurrentLevel() &&
                          ev->Payload.find("http: Server closed") == std::string::npos &&
                          State().uiActive.load();
      if (wanted) {
        json::object o;
        o["LogLevel"] = log::LevelText(ev->LogLevel);
        o["Payload"] = ev->Payload;
        AppendMessageLine(lines, kMessageLog, json::serialize(o));
      }
      if (n == kBatch) break;
      ev = sub.TryReceive();
    }
    if (!lines.empty()) Channel().SendLines(lines);
    return true;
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

// The connection ids the forwarder has pushed. A UUID-shaped id is kept as its 128 bits (a
// live connection costs the set a few words, not a heap string); any other id as its text.
class IdSet {
 public:
  // True when the id was not in the set.
  bool Insert(const std::string& id) {
    if (auto u = parse(id)) return uuids_.insert(*u).second;
    return others_.insert(id).second;
  }
  // Keeps only the ids that are also in `keep`.
  void Retain(const IdSet& keep) {
    std::erase_if(uuids_, [&](const Uuid& u) { return keep.uuids_.count(u) == 0; });
    std::erase_if(others_, [&](const std::string& t) { return keep.others_.count(t) == 0; });
  }
  size_t Size() const { return uuids_.size() + others_.size(); }
  void Reserve(size_t n) { uuids_.reserve(n); }
  void Clear() {
    uuids_.clear();
    others_.clear();
  }

 private:
  struct Uuid {
    uint64_t hi = 0, lo = 0;
    bool operator==(const Uuid&) const = default;
  };
  struct UuidHash {
    size_t operator()(const Uuid& u) const noexcept {
      return static_cast<size_t>(u.hi * 0x9E3779B97F4A7C15ull ^ u.lo);
    }
  };
  static std::optional<Uuid> parse(const std::string& id) {
    if (id.size() != 36) return std::nullopt;
    Uuid u;
    int digits = 0;
    for (size_t i = 0; i < id.size(); ++i) {
      char c = id[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return std::nullopt;
        continue;
      }
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                       : -1;  // upper case would not print back the same
      if (v < 0) return std::nullopt;
      uint64_t& half = digits < 16 ? u.hi : u.lo;
      half = half << 4 | static_cast<uint64_t>(v);
      ++digits;
    }
    return u;
  }

  std::unordered_set<Uuid, UuidHash> uuids_;
  std::unordered_set<std::string> others_;
};

// Pushes every connection once, within a tick of its start.
struct RequestForwarder {
  std::mutex mu;  // the forwarder lock: running state
  std::shared_ptr<std::atomic<bool>> stop;
  std::condition_variable_any wake;
  std::mutex knownMu;
  IdSet known;

  void Forward() {
    std::lock_guard lock(knownMu);
    IdSet seen;
    seen.Reserve(known.Size());
    // New connections go out in writes of up to 64 KiB rather than one write each.
    std::string lines;
    stats().Range([&](const statistic::TrackerPtr& t) {
      const std::string& id = t->ID();
      seen.Insert(id);
      if (known.Insert(id)) {
        AppendMessageLine(lines, kMessageRequest,
                          statistic::Manager::TrackerInfoJSON(t->Info()));
        if (lines.size() >= 64 * 1024) {
          Channel().SendLines(lines);
          lines.clear();
        }
      }
      return true;
    });
    if (!lines.empty()) Channel().SendLines(lines);
    known.Retain(seen);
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
  executor::ResetConnections();  // pooled upstream DNS connections; tracked ones stay
  return true;
}

value CloseConnection(const value& data) {
  std::lock_guard lock(State().mu);
  return stats().CloseConnection(std::string(data.as_string()));
}

void GetMemory(const value&, Done done) { done(std::to_string(stats().Memory())); }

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
  // Every current delay reaches the application again.
  ClearPushedDelays();
  Go([] { ForwardHealthCheckDelays(); });
  return true;
}

value SetScreenActive(const value& data) {
  bool active = data.is_bool() && data.as_bool();
  CoreState& st = State();
  bool was = st.screenActive.exchange(active);
  if (!active || was || !st.uiActive.load()) return true;
  {
    std::lock_guard lock(st.mu);
    if (!st.hasConfig) return true;
    auto fg = std::chrono::seconds(st.foregroundIntervalSeconds);
    auto since = std::chrono::nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() -
        LastProviderTouch());
    if (since < fg) return true;
    log::Infoln("[HealthCheck] screen-on catch-up: forcing provider health checks");
    TouchProviders();
  }
  CheckAllProviders();
  return true;
}

void UpdateGeoData(const value& data, Done done) {
  auto obj = DecodeObject(data.as_string(), "GeoParams");
  std::string type, name;
  if (!obj) return done(obj.error().Text());
  if (auto s = ReadString(*obj, "geo-type", "GeoParams", type); !s) return done(s.error().Text());
  if (auto s = ReadString(*obj, "geo-name", "GeoParams", name); !s) return done(s.error().Text());
  Status st = Ok();
  if (type == "ASN") {
    st = updater::UpdateASN();
  } else if (type == "MMDB") {
    st = updater::UpdateMMDB();
  } else if (type == "GeoIp") {
    st = updater::UpdateGeoIp();
  } else if (type == "GeoSite") {
    st = updater::UpdateGeoSite();
  }
  done(st ? std::string() : st.error().Text());
}

void GetCountryCode(const value& data, Done done) {
  std::lock_guard lock(State().mu);
  // A missing or damaged database is logged by the reader and answers nothing.
  mmdb::ReaderPtr reader = geodata::IPInstance();
  std::optional<IpAddr> ip = IpAddr::Parse(data.is_string() ? std::string_view(data.as_string())
                                                            : std::string_view());
  std::vector<std::string> codes;
  if (reader && ip) reader->LookupCode(*ip, codes);
  done(codes.empty() ? std::string() : codes.front());
}

value GetCoreVersion(const value&) { return json::string(CoreVersion()); }

value Shutdown(const value&) {
  CoreState& st = State();
  std::lock_guard lock(st.mu);
  StopHealthCheckForwarder();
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
    f.known.Clear();
  }
  f.stop = std::make_shared<std::atomic<bool>>(false);
  std::thread([stop = f.stop, &f] {
    std::mutex waitMu;
    std::unique_lock lock(waitMu);
    for (;;) {
      f.wake.wait_for(lock, std::chrono::seconds(4), [&] { return stop->load(); });
      if (stop->load()) return;
      log::RunGuarded("[Request] forwarder", [&] { f.Forward(); });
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
  f.known.Clear();
}

}  // namespace korvel::core
