/*
 * Turns log calls into queued events and printed lines. Emit takes a finished text, delivers it to
 * the subscriptions that want it under the fan-out's mutex, then formats the line and writes it
 * under a separate print mutex. The level, the output and two subscriber counters are atomics, so
 * Wanted can turn a message away without a lock. Locks nest one way, the fan-out's mutex first and
 * a subscription's own second; keep that order when adding code here.
 */
#include "log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace korvel::log {

namespace {

struct FanOut {
  std::mutex mu;
  std::vector<SubscriptionPtr> subs;
  bool closed = false;
  std::atomic<size_t> count{0};  // subscribers
  std::atomic<size_t> all{0};    // of them, those that want every event

  // Call with mu held, after each change to subs. One kEverything and one kLevelInForce subscriber
  // give count 2 and all 1.
  void recount() {
    size_t n = 0;
    for (auto& s : subs) n += s->filter() == Filter::kEverything;
    count.store(subs.size());
    all.store(n);
  }
};

FanOut& fanOut() {
  static auto* f = new FanOut;  // never destroyed: loggers may run during static teardown
  return *f;
}

std::atomic<int32_t> gLevel{static_cast<int32_t>(Level::kInfo)};
// Null stands for stdout, which Emit substitutes at each write.
std::atomic<std::FILE*> gOut{nullptr};
std::mutex gPrintMu;

// An empty value is quoted so that its key still has something visible after the '='. Spaces, '=',
// ':' and bytes above 0x7f also force quotes, which is why the time field comes out quoted.
bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) out += Quote(v);
  else out += v;
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kSilent: return "silent";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarning, Level::kError, Level::kSilent}) {
    if (lower == LevelText(l)) return l;
  }
  return Fail(kErrInvalidLevel);
}

std::optional<Event> Subscription::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Closing does not discard queued events: the wait ends at once, but the remaining ones are
  // still handed out before nullopt.
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::optional<Event> Subscription::ReceiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::optional<Event> Subscription::TryReceive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// A full queue refuses the new event and keeps the older ones, so a stalled reader later finds the
// first 200 of a burst, not the last.
void Subscription::deliver(const Event& ev) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kSubscriberQueue) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(ev);
  }
  cv_.notify_one();
}

void Subscription::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Every blocked reader has to wake to see closed_, whereas a delivery wakes one reader for its
  // one event.
  cv_.notify_all();
}

Result<SubscriptionPtr> Subscribe(Filter filter) {
  FanOut& f = fanOut();
  std::lock_guard lock(f.mu);
  if (f.closed) return Fail(Error("observable is closed"));
  auto sub = std::make_shared<Subscription>(filter);
  f.subs.push_back(sub);
  f.recount();
  return sub;
}

void UnSubscribe(const SubscriptionPtr& sub) {
  if (!sub) return;
  FanOut& f = fanOut();
  std::lock_guard lock(f.mu);
  auto it = std::find(f.subs.begin(), f.subs.end(), sub);
  // Also the way out after CloseFanOut, which has already closed the subscription and emptied the
  // list.
  if (it == f.subs.end()) return;
  f.subs.erase(it);
  f.recount();
  sub->close();
}

void CloseFanOut() {
  FanOut& f = fanOut();
  std::lock_guard lock(f.mu);
  // Set under the mutex that Subscribe holds while checking it, so no subscription can join once
  // the list has been emptied.
  f.closed = true;
  for (auto& s : f.subs) s->close();
  f.subs.clear();
  f.recount();
}

void SetLevel(Level level) { gLevel.store(static_cast<int32_t>(level)); }
Level CurrentLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }
void SetOutput(std::FILE* out) { gOut.store(out); }

bool Wanted(Level level) {
  return static_cast<int32_t>(level) >= gLevel.load(std::memory_order_relaxed) ||
         fanOut().all.load(std::memory_order_relaxed) > 0;
}

std::string FormatLine(const Event& ev, std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before the epoch need a borrow: -1.5 s gives secs -1
  // and frac -500000000, which become -2 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // The local-time conversion takes a process-wide lock in the C library; lines come in
  // bursts (one per connection), so each thread converts once per second and reuses it.
  struct second {
    std::time_t secs = -1;
    char text[32] = {};
    size_t len = 0;
    long off = 0;
  };
  thread_local second cached;
  if (cached.secs != secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cached.len = std::strftime(cached.text, sizeof cached.text, "%Y-%m-%dT%H:%M:%S", &tm);
    cached.off = tm.tm_gmtoff;
    cached.secs = secs;
  }
  char stamp[64];
  // The extra byte copies the terminating NUL; the fraction and zone are then written over it from
  // position n.
  std::memcpy(stamp, cached.text, cached.len + 1);
  size_t n = cached.len;
  long off = cached.off;
  if (off == 0) {
    std::snprintf(stamp + n, sizeof stamp - n, ".%09ldZ", frac);
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that both divisions work on a positive number: -12600 prints
    // as -03:30.
    off = off < 0 ? -off : off;
    std::snprintf(stamp + n, sizeof stamp - n, ".%09ld%c%02ld:%02ld", frac, sign, off / 3600,
                  (off % 3600) / 60);
  }
  std::string line;
  line.reserve(48 + ev.Payload.size());
  line += "time=";
  appendValue(line, stamp);
  line += " level=";
  line += LevelText(ev.LogLevel);
  line += " msg=";
  appendValue(line, ev.Payload);
  return line;
}

void Emit(Level level, std::string text) {
  Event ev{level, std::move(text)};
  FanOut& f = fanOut();
  // Read once, so delivery and printing agree even if SetLevel runs in between.
  const bool printed = static_cast<int32_t>(level) >= gLevel.load(std::memory_order_relaxed);
  // A printed event concerns any subscriber, a quieter one only those that want everything. At
  // level warning with a single kLevelInForce subscriber, an info event skips the lock.
  if (printed ? f.count.load(std::memory_order_relaxed) > 0
              : f.all.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(f.mu);
    for (auto& s : f.subs) {
      if (printed || s->filter() == Filter::kEverything) s->deliver(ev);
    }
  }
  if (!printed) return;
  std::string line = FormatLine(ev, std::chrono::system_clock::now());
  line += '\n';
  std::FILE* out = gOut.load();
  if (!out) out = stdout;
  // Held for the write and the flush only, so lines from different threads stay whole while
  // formatting runs in parallel.
  std::lock_guard lock(gPrintMu);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// Bypasses subscribers, the level and SetOutput. _Exit runs no static destructors or atexit
// handlers and need not flush streams, hence the explicit flush.
void Fatalln(std::string text) {
  std::string line = FormatLine(Event{Level::kError, std::move(text)},
                                std::chrono::system_clock::now());
  // The fatal level is not one of the five event levels; print it under its own name.
  auto pos = line.find(" level=error ");
  // The pattern is 13 characters long with its spaces. find returns the first match, the level
  // field ahead of msg, so the same words inside the message stay untouched.
  if (pos != std::string::npos) line.replace(pos, 13, " level=fatal ");
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace korvel::log
