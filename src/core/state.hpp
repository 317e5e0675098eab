#pragma once
// The core's own state: what the application told it (initialised, UI and screen activity,
// version, its opaque state record) and what the control channel keeps beside the engine
// (listeners running, the saved TUN switch, the test URL). One instance per process.
//
// Locking: the flags are atomics read without a lock; everything else, and every call into
// the engine made by an action handler, is guarded by `mu` (the state lock). The state lock is
// taken before the engine's own apply lock, never after.

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace korvel::config {
struct Config;
}

namespace korvel::core {

struct CoreState {
  std::atomic<bool> initialised{false};
  std::atomic<bool> uiActive{false};
  std::atomic<bool> screenActive{false};
  std::atomic<int64_t> appVersion{0};

  std::mutex mu;  // the state lock
  bool hasConfig = false;
  std::shared_ptr<config::Config> config;  // the current configuration; set with hasConfig
  int64_t foregroundIntervalSeconds = 0;    // health-check interval while the UI is active
  bool listenersRunning = false;
  bool savedTunEnable = false;
  std::string testUrl;
  std::string externalUiDir;
  boost::json::object appState;  // the application's state record, kept for it
};

CoreState& State();

// The built-in URL used for delay tests when none is given (answers HTTP 204).
const std::string& DefaultTestUrl();
// The engine version text reported by getCoreVersion.
const std::string& CoreVersion();

}  // namespace korvel::core
