/*
 * Keeps the live connections in sixteen separately locked maps and the traffic counters in
 * atomics, and renders both as JSON. Bytes pushed by connections go into a running total and a
 * per-second accumulator, which a background thread moves into the published rate once a second.
 * Trackers are copied out of a map before they are closed or handed to a callback, because closing
 * one comes back to remove it from the same map.
 */
#include "tunnel/statistic/manager.hpp"

#include <unistd.h>

#include <ctime>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "constant/metadata_json.hpp"
#include "log/backstop.hpp"
#include "platform/net/net.hpp"

namespace korvel::statistic {

// Memory is measured once here so that `LastMemory` has a value before anyone calls `Memory`; if
// that fails it stays 0.
Manager::Manager() : pid_(static_cast<int32_t>(::getpid())) {
  if (auto m = platform::ResidentMemory()) memory_.store(*m);
  ticker_ = std::thread([this] {
    std::unique_lock l(tickMu_);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop_) {
      if (tickCv_.wait_until(l, next, [this] { return stop_; })) break;
      // Advancing the fixed deadline, instead of adding a second to the current time, keeps the
      // time spent in a tick from adding up as drift.
      next += std::chrono::seconds(1);
      log::RunGuarded("[Statistic] tick", [this] { Tick(); });
    }
  });
}

// The thread uses this object's members, so it must be joined before they are destroyed. Setting
// `stop_` under the mutex keeps the notification from falling between the thread's check and its
// sleep.
Manager::~Manager() {
  {
    std::lock_guard l(tickMu_);
    stop_ = true;
  }
  tickCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

// The exchange reads and zeroes in one step, so bytes pushed meanwhile count in this second or the
// next but are not lost. Pushes of 500 and 300 publish 800 and leave 0.
void Manager::Tick() {
  uploadBlip_.store(uploadTemp_.exchange(0, std::memory_order_relaxed),
                    std::memory_order_relaxed);
  downloadBlip_.store(downloadTemp_.exchange(0, std::memory_order_relaxed),
                      std::memory_order_relaxed);
}

Manager::Shard& Manager::shardOf(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

void Manager::Join(TrackerPtr t) {
  auto& s = shardOf(t->ID());
  std::unique_lock l(s.mu);
  // `std::move` is only a cast here; `t` is emptied inside the assignment, after its id has served
  // as the key. A tracker with the same id is replaced.
  s.map[t->ID()] = std::move(t);
}

// An unknown id is ignored, so leaving twice is harmless. `gone` is declared before the lock and
// therefore destroyed after it, which keeps a tracker's destructor from running under the shard's
// mutex.
void Manager::Leave(const std::string& id) {
  TrackerPtr gone;  // released outside the lock
  auto& s = shardOf(id);
  std::unique_lock l(s.mu);
  auto it = s.map.find(id);
  if (it != s.map.end()) {
    gone = std::move(it->second);
    s.map.erase(it);
  }
}

TrackerPtr Manager::Get(const std::string& id) const {
  auto& s = shardOf(id);
  std::shared_lock l(s.mu);
  auto it = s.map.find(id);
  return it == s.map.end() ? nullptr : it->second;
}

// Each shard is copied just before its trackers are visited, so this is no single moment's view:
// `fn` may see a tracker that has already left, or miss one that joined a shard already passed.
void Manager::Range(const std::function<bool(const TrackerPtr&)>& fn) const {
  for (auto& s : shards_) {
    std::vector<TrackerPtr> copy;
    {
      std::shared_lock l(s.mu);
      copy.reserve(s.map.size());
      for (auto& [_, t] : s.map) copy.push_back(t);
    }
    for (auto& t : copy) {
      if (!fn(t)) return;
    }
  }
}

size_t Manager::Count() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock l(s.mu);
    n += s.map.size();
  }
  return n;
}

Traffic Manager::Now() const {
  return {uploadBlip_.load(std::memory_order_relaxed),
          downloadBlip_.load(std::memory_order_relaxed)};
}

Traffic Manager::Total() const {
  return {uploadTotal_.load(std::memory_order_relaxed),
          downloadTotal_.load(std::memory_order_relaxed)};
}

uint64_t Manager::Memory() {
  if (auto m = platform::ResidentMemory()) memory_.store(*m, std::memory_order_relaxed);
  return memory_.load(std::memory_order_relaxed);
}

// The stores are separate, so a push running at the same time may survive in one counter and not
// in another. The counters of each tracker are untouched.
void Manager::ResetStatistic() {
  uploadTemp_.store(0);
  downloadTemp_.store(0);
  uploadBlip_.store(0);
  downloadBlip_.store(0);
  uploadTotal_.store(0);
  downloadTotal_.store(0);
}

bool Manager::CloseConnection(const std::string& id) {
  auto t = Get(id);
  if (!t) return false;
  t->Close();
  return true;
}

// Returns the number of trackers collected, including any that closed by themselves in the
// meantime.
size_t Manager::CloseAllConnections() {
  std::vector<TrackerPtr> all;
  Range([&](const TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) t->Close();
  return all.size();
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 need a borrow: half a second before the
  // epoch gives 0 s and -500000000 ns, which becomes -1 s and 500000000 ns, printed as 23:59:59.5.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Padding to nine digits keeps leading zeros: 50 ms gives ".050000000", trimmed to ".05". As the
  // fraction is not zero, trimming stops at a digit before it reaches the point.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

namespace {
boost::json::array chainJson(const constant::Chain& c) {
  boost::json::array a;
  for (const auto& s : c) a.emplace_back(s);
  return a;
}

boost::json::object infoObject(const TrackerInfo& info) {
  boost::json::object o;
  o["id"] = info.UUID;
  if (info.Metadata) {
    o["metadata"] = constant::MetadataToJson(*info.Metadata);
  } else {
    o["metadata"] = nullptr;
  }
  o["upload"] = info.UploadTotal.load(std::memory_order_relaxed);
  o["download"] = info.DownloadTotal.load(std::memory_order_relaxed);
  o["start"] = FormatTime(info.Start);
  o["chains"] = chainJson(info.Chain);
  o["providerChains"] = chainJson(info.ProviderChain);
  o["rule"] = info.Rule;
  o["rulePayload"] = info.RulePayload;
  return o;
}
}  // namespace

std::string Manager::TrackerInfoJSON(const TrackerInfo& info) {
  return boost::json::serialize(infoObject(info));
}

std::string Manager::SnapshotJSON() const {
  boost::json::array conns;
  Range([&](const TrackerPtr& t) {
    conns.push_back(infoObject(t->Info()));
    return true;
  });
  auto total = Total();
  boost::json::object o;
  o["downloadTotal"] = total.Down;
  o["uploadTotal"] = total.Up;
  // An empty table is written as null, not as an empty array.
  if (conns.empty()) {
    o["connections"] = nullptr;
  } else {
    o["connections"] = std::move(conns);
  }
  o["memory"] = LastMemory();
  return boost::json::serialize(o);
}

Manager& DefaultManager() {
  static Manager* m = new Manager();  // lives for the process; the ticker never stops
  return *m;
}

}  // namespace korvel::statistic
