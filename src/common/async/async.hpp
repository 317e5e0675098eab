#pragma once
// Coordination between coroutines that may run on different executors and threads:
//   Event   a one-shot signal: Wait() suspends until Set() (at once once it is set).
//   Slots   at most N holders at a time; Acquire() suspends until a slot is free.
// Neither holds a thread while it waits. A waiter resumes on its own coroutine's executor,
// whatever thread called Set or Release; both are safe on any executor, serialised or not.
// Every member is thread-safe.

#include <functional>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <vector>

namespace korvel::async {

namespace net = boost::asio;

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; later waits return at once. Idempotent.
  void Set();
  bool IsSet() const;
  net::awaitable<void> Wait();

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::function<void()>> waiters_;  // each resumes one waiter
};

class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  net::awaitable<void> Acquire();
  // Passes the slot to the longest waiter, or frees it.
  void Release();
  int Free() const;

 private:
  mutable std::mutex mu_;
  int free_;
  std::deque<std::function<void()>> waiters_;
};

// Holds one slot for its lifetime (after Acquire).
class SlotGuard {
 public:
  explicit SlotGuard(Slots& s) : s_(&s) {}
  ~SlotGuard() {
    if (s_) s_->Release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  Slots* s_;
};

}  // namespace korvel::async
