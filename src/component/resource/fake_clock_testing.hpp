#pragma once
// A clock for tests of the refresh loop: Now() moves only when the loop sleeps, by the time it
// asked for, and each Sleep returns at once, so a test sees the sequence of waits the loop
// chose. After `limit` sleeps the next one reports cancellation and the loop ends.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "component/resource/fetcher.hpp"

namespace korvel::resource::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(size_t limit, SystemTime start = std::chrono::system_clock::now())
      : limit_(limit), now_(start) {}
  SystemTime Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  net::awaitable<bool> Sleep(std::chrono::nanoseconds d, CancellerPtr cancel) override {
    bool go;
    {
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
      if (d.count() > 0) now_ += std::chrono::duration_cast<SystemTime::duration>(d);
      go = sleeps_.size() < limit_;
    }
    cv_.notify_all();
    co_return go && !(cancel && cancel->Cancelled());
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  // The waits asked for so far, once there are n of them (or the deadline passed).
  std::vector<std::chrono::nanoseconds> WaitSleeps(
      size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return sleeps_.size() >= n; });
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t limit_;
  SystemTime now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace korvel::resource::testing
