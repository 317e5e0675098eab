#include "common/snapshot_cell.hpp"

#include <chrono>
#include <thread>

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

}  // namespace korvel::hazard
