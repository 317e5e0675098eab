#include "common/snapshot_cell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::hazard {

namespace {

constexpr size_t kSlots = 512;
Slot gSlots[kSlots];

struct Holder {
  Slot* slot = nullptr;
  bool tried = false;
  ~Holder() {
    if (slot) slot->Taken.store(false, std::memory_order_release);
  }
};

}  // namespace

Slot* ThisThread() {
  thread_local Holder h;
  if (h.slot || h.tried) return h.slot;
  h.tried = true;
  for (Slot& s : gSlots) {
    bool expected = false;
    if (!s.Taken.load(std::memory_order_relaxed) &&
        s.Taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      s.Depth = 0;
      h.slot = &s;
      break;
    }
  }
  return h.slot;
}

bool InUse(const void* p) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const Slot& s : gSlots) {
    for (const auto& hp : s.Ptr) {
      if (hp.load(std::memory_order_seq_cst) == p) return true;
    }
  }
  return false;
}

void WaitUnused(const void* p) {
  // A reader holds its slot for one match or lookup (well under a microsecond), unless the
  // scheduler parks it: spin briefly, then sleep in growing steps.
  for (int i = 0; InUse(p); ++i) {
    if (i < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(1000, 10 * (i - 63))));
    }
  }
}

namespace {

struct Reclaimer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const void>> retired;
  bool running = false;
  size_t releasing = 0;  // taken off the list, not yet released

  void loop() {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return !retired.empty(); });
      std::vector<std::shared_ptr<const void>> done, keep;
      for (auto& r : retired) (InUse(r.get()) ? keep : done).push_back(std::move(r));
      retired.assign(std::make_move_iterator(keep.begin()), std::make_move_iterator(keep.end()));
      releasing = done.size();
      l.unlock();
      done.clear();  // the values go outside the lock
      bool waiting = !keep.empty();
      if (waiting) std::this_thread::sleep_for(std::chrono::microseconds(200));
      l.lock();
      releasing = 0;
      cv.notify_all();
    }
  }
};

Reclaimer& reclaimer() {
  static Reclaimer* r = new Reclaimer();  // its thread runs for the process's life
  return *r;
}

}  // namespace

void Retire(std::shared_ptr<const void> value) {
  if (!value) return;
  if (!InUse(value.get())) return;  // released here, as the last reference goes
  Reclaimer& r = reclaimer();
  std::lock_guard l(r.mu);
  r.retired.push_back(std::move(value));
  if (!r.running) {
    r.running = true;
    std::thread([&r] { r.loop(); }).detach();
  }
  r.cv.notify_all();
}

void DrainRetired() {
  Reclaimer& r = reclaimer();
  std::unique_lock l(r.mu);
  r.cv.wait(l, [&] { return r.retired.empty() && r.releasing == 0; });
}

}  // namespace korvel::hazard
