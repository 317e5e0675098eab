#pragma once
// The engine's log. Every message is published to all subscribers and printed to standard
// output as one key=value line (time in RFC 3339 with nanoseconds, level, msg) when its level
// is at or above the current level. Safe to call from any thread at any time.
//
// Delivery to subscribers never blocks the caller: each subscriber has a queue of
// kSubscriberQueue events, and an event that finds a subscriber's queue full is dropped for
// that subscriber and counted (Subscription::Dropped). A slow reader loses lines; the engine
// never stalls on it.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/format.hpp"

namespace korvel::log {

enum class Level : int32_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };

// "debug", "info", "warning", "error", "silent"; any other value "unknown".
std::string_view LevelText(Level level);
// Case-insensitive; fails with "invalid log-level".
Result<Level> ParseLevel(std::string_view text);
inline const Error kErrInvalidLevel{"invalid log-level"};

struct Event {
  Level LogLevel = Level::kInfo;
  std::string Payload;
  std::string_view Type() const { return LevelText(LogLevel); }
};

inline constexpr size_t kSubscriberQueue = 200;

// What a subscriber is sent: every event, or only the events at or above the level in force
// when they are logged (a consumer that would drop the rest anyway; below-level messages then
// cost nothing while no other subscriber wants them).
enum class Filter { kEverything, kLevelInForce };

// One subscriber's queue. Receive blocks until an event arrives or the subscription closes.
class Subscription {
 public:
  explicit Subscription(Filter filter = Filter::kEverything) : filter_(filter) {}
  Filter filter() const { return filter_; }
  // nullopt once closed and drained.
  std::optional<Event> Receive();
  // Waits at most `timeout`; nullopt on timeout or when closed and drained.
  std::optional<Event> ReceiveFor(std::chrono::milliseconds timeout);
  std::optional<Event> TryReceive();
  bool Closed() const;
  // Events this subscriber lost because its queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Internal: called by the fan-out.
  void deliver(const Event& ev);
  void close();

 private:
  const Filter filter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

// Fails with "observable is closed" after CloseFanOut.
Result<SubscriptionPtr> Subscribe(Filter filter = Filter::kEverything);
// Removes and closes the subscription; unknown or already removed ones are ignored.
void UnSubscribe(const SubscriptionPtr& sub);
// Closes every subscription; later Subscribe calls fail. Used at process end and in tests.
void CloseFanOut();

void SetLevel(Level level);
Level CurrentLevel();

// Where printed lines go (standard output by default); tests may capture them.
void SetOutput(std::FILE* out);

// Publishes and prints one event.
void Emit(Level level, std::string text);
// True when a message at this level would be printed or has a subscriber to reach.
bool Wanted(Level level);

// The formatted key=value line for an event, without the trailing line feed.
std::string FormatLine(const Event& ev, std::chrono::system_clock::time_point when);

template <typename... Args>
void Logln(Level level, std::string_view format, const Args&... args) {
  if (!Wanted(level)) return;
  Emit(level, Sprintf(format, args...));
}
template <typename... Args>
void Debugln(std::string_view format, const Args&... args) {
  Logln(Level::kDebug, format, args...);
}
template <typename... Args>
void Infoln(std::string_view format, const Args&... args) {
  Logln(Level::kInfo, format, args...);
}
template <typename... Args>
void Warnln(std::string_view format, const Args&... args) {
  Logln(Level::kWarning, format, args...);
}
template <typename... Args>
void Errorln(std::string_view format, const Args&... args) {
  Logln(Level::kError, format, args...);
}
// Prints at fatal level and ends the process with status 1.
[[noreturn]] void Fatalln(std::string text);

}  // namespace korvel::log
