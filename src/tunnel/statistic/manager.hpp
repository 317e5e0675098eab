#pragma once
// Traffic statistics and the table of live connections. One process-wide Manager
// (DefaultManager()) counts every relayed byte into totals and per-second rates, keeps every
// live connection's Tracker, measures the process's memory and renders the connection
// snapshot as JSON. This header carries no Asio so that control-channel handlers stay light.
//
// Thread-safe throughout: counters are atomics, the table is a sharded map under locks that
// are never held while a tracker is closed or a callback runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "constant/metadata.hpp"

namespace korvel::statistic {

// What one connection shows. Fields other than the two counters are written before the
// tracker joins the manager and only read afterwards.
struct TrackerInfo {
  std::string UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual const std::string& ID() const = 0;
  virtual const TrackerInfo& Info() const = 0;
  // Leaves the manager, then closes the wrapped connection. Any thread; repeated calls
  // leave once (closing a connection is idempotent).
  virtual void Close() = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Traffic {
  int64_t Up = 0;
  int64_t Down = 0;
};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Join(TrackerPtr t);
  void Leave(const std::string& id);
  TrackerPtr Get(const std::string& id) const;
  // Calls fn for every live tracker until it returns false. fn runs without locks held.
  void Range(const std::function<bool(const TrackerPtr&)>& fn) const;
  size_t Count() const;

  void PushUploaded(int64_t n) {
    uploadTemp_.fetch_add(n, std::memory_order_relaxed);
    uploadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  void PushDownloaded(int64_t n) {
    downloadTemp_.fetch_add(n, std::memory_order_relaxed);
    downloadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  // Bytes of the last complete second.
  Traffic Now() const;
  // Bytes since start or the last reset.
  Traffic Total() const;
  // Measures resident memory now (the last good value when that fails).
  uint64_t Memory();
  uint64_t LastMemory() const { return memory_.load(std::memory_order_relaxed); }
  int32_t Pid() const { return pid_; }
  void ResetStatistic();

  // Closes the connection with this id; false when the id is unknown.
  bool CloseConnection(const std::string& id);
  // Closes every live connection; returns how many.
  size_t CloseAllConnections();

  // {"downloadTotal":N,"uploadTotal":N,"connections":[...]|null,"memory":N}; memory as last
  // measured (a snapshot does not measure).
  std::string SnapshotJSON() const;
  // One tracker's JSON object.
  static std::string TrackerInfoJSON(const TrackerInfo& info);

  // Moves the rates forward by one second (the ticker calls it; tests may too).
  void Tick();

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, TrackerPtr> map;
  };
  Shard& shardOf(const std::string& id) const;

  mutable Shard shards_[kShards];
  std::atomic<int64_t> uploadTemp_{0}, downloadTemp_{0};
  std::atomic<int64_t> uploadBlip_{0}, downloadBlip_{0};
  std::atomic<int64_t> uploadTotal_{0}, downloadTotal_{0};
  std::atomic<uint64_t> memory_{0};
  int32_t pid_ = 0;

  std::mutex tickMu_;
  std::condition_variable tickCv_;
  bool stop_ = false;
  std::thread ticker_;
};

// The process-wide manager (created on first use, ticking once a second).
Manager& DefaultManager();

// RFC 3339 UTC time with fractional seconds, trailing zeros removed.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace korvel::statistic
