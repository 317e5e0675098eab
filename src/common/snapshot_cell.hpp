#pragma once
// SnapshotCell<T>: one immutable value that hot paths read many millions of times a second
// from many threads while a control task replaces it now and then (a rule set after a
// refresh, an open database after an update).
//
// A read takes no shared count and writes no shared cache line: the reader announces the
// pointer it is about to use in a slot of its own thread (a hazard pointer), checks that the
// cell still holds it, runs its function and clears the slot. Store swaps the value in and
// frees the old one only once no slot names it, so a value is released after its last
// reader. Readers must not block inside Read (matches and lookups never do): Store waits for
// them.
//
//   SnapshotCell<Set> cell(std::make_shared<const Set>(...));
//   bool hit = cell.Read([&](const Set* s) { return s && s->Has(host); });
//   cell.Store(std::make_shared<const Set>(...));   // the old set goes after its last reader
//
// Reads nest up to kHazardsPerThread deep on one thread (a rule set whose rules read another
// cell); deeper reads, and threads beyond the slot table, fall back to a counted copy.

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

namespace hazard {

inline constexpr size_t kHazardsPerThread = 8;

struct alignas(64) Slot {
  std::atomic<const void*> Ptr[kHazardsPerThread];
  std::atomic<bool> Taken{false};
  size_t Depth = 0;  // touched only by the owning thread
};

// The calling thread's slot (claimed on first use, given back when the thread ends), or
// nullptr when every slot is taken.
Slot* ThisThread();
// True while some thread's slot names p.
bool InUse(const void* p);
// Blocks until no slot names p (readers hold a slot for the length of one function call).
void WaitUnused(const void* p);
// Releases the value once no slot names it: at once when none does, else on the reclaiming
// thread shortly after (a reader the scheduler parked keeps it a little longer).
void Retire(std::shared_ptr<const void> value);
// Waits until every retired value has been released (tests).
void DrainRetired();

}  // namespace hazard

template <typename T>
class SnapshotCell {
 public:
  using Ptr = std::shared_ptr<const T>;

  SnapshotCell() = default;
  explicit SnapshotCell(Ptr v) { Store(std::move(v)); }
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;
  ~SnapshotCell() {
    if (owner_) hazard::WaitUnused(owner_.get());
  }

  // Calls f(const T*) with the current value (null when empty) and returns what f returns.
  template <typename F>
  decltype(auto) Read(F&& f) const {
    hazard::Slot* s = hazard::ThisThread();
    if (!s || s->Depth >= hazard::kHazardsPerThread) {
      Ptr held = Load();
      return std::forward<F>(f)(static_cast<const T*>(held.get()));
    }
    std::atomic<const void*>& hp = s->Ptr[s->Depth];
    const T* p = raw_.load(std::memory_order_acquire);
    for (;;) {
      hp.store(p, std::memory_order_seq_cst);
      const T* again = raw_.load(std::memory_order_seq_cst);
      if (again == p) break;
      p = again;
    }
    ++s->Depth;
    struct Release {
      hazard::Slot* s;
      std::atomic<const void*>* hp;
      ~Release() {
        --s->Depth;
        hp->store(nullptr, std::memory_order_release);
      }
    } release{s, &hp};
    return std::forward<F>(f)(p);
  }

  // A counted copy, for callers that keep the value beyond one call.
  Ptr Load() const {
    std::lock_guard l(mu_);
    return owner_;
  }

  // Replaces the value without waiting; the old one is released after its last reader
  // (here when it has none, which is the common case).
  void Store(Ptr v) {
    Ptr old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(owner_, std::move(v));
      raw_.store(owner_.get(), std::memory_order_seq_cst);
    }
    if (old && old.get() != v_get()) hazard::Retire(std::move(old));
  }

 private:
  const T* v_get() const { return raw_.load(std::memory_order_relaxed); }

  mutable std::mutex mu_;
  Ptr owner_;
  std::atomic<const T*> raw_{nullptr};
};

}  // namespace korvel
