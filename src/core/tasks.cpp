#include "core/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log/backstop.hpp"

namespace korvel::core {

namespace {

// A pool that keeps as few threads awake as the load needs. Most actions take microseconds,
// and waking a second thread for each of them costs more than running them in turn, so a
// posted task wakes a worker only when none is awake. A task that waits behind a slow one
// (a handler blocked on the state lock, a file or the network) is noticed by a monitor within
// about a millisecond, which then wakes or starts another worker. Threads start on demand.
class TaskPool {
 public:
  void Post(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back({std::move(task), Clock::now()});
    if (awakeLocked() == 0) {
      wakeWorkerLocked();
    } else if (!monitorArmed_) {
      monitorArmed_ = true;
      if (!monitorStarted_) {
        monitorStarted_ = true;
        std::thread([this] { monitor(); }).detach();
      } else {
        monitorCv_.notify_one();
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStuckAfter = std::chrono::milliseconds(1);
  static constexpr int kMaxThreads = 512;

  struct Item {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  int awakeLocked() const { return threads_ - idle_ + pendingWakes_; }

  void wakeWorkerLocked() {
    if (idle_ > pendingWakes_) {
      ++pendingWakes_;
      workCv_.notify_one();
    } else if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    }
  }

  void worker() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        workCv_.wait(lock);
        --idle_;
        if (pendingWakes_ > 0) --pendingWakes_;
      }
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      log::RunGuarded("[Control] a task", item.fn);
      log::RunGuarded("[Control] a task", [&] { item.fn = nullptr; });  // captures, unlocked
      lock.lock();
    }
  }

  void monitor() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!monitorArmed_) monitorCv_.wait(lock);
      monitorCv_.wait_for(lock, kStuckAfter);
      if (!queue_.empty() && Clock::now() - queue_.front().queued >= kStuckAfter) {
        wakeWorkerLocked();
      }
      if (queue_.empty()) monitorArmed_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable monitorCv_;
  std::deque<Item> queue_;
  int threads_ = 0;
  int idle_ = 0;
  int pendingWakes_ = 0;
  bool monitorArmed_ = false;
  bool monitorStarted_ = false;
};

}  // namespace

void Go(std::function<void()> task) {
  static auto* pool = new TaskPool;  // lives for the whole process
  pool->Post(std::move(task));
}

}  // namespace korvel::core
