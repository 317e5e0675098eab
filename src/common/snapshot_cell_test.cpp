#include "common/snapshot_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// A value that knows whether it is still alive and counts the readers inside it.
struct Probe {
  explicit Probe(int v, std::atomic<int>* live) : value(v), live(live) { live->fetch_add(1); }
  ~Probe() {
    alive.store(false);
    live->fetch_sub(1);
  }
  int value;
  std::atomic<int>* live;
  std::atomic<bool> alive{true};
};

TEST(SnapshotCell, ReadersSeeOnlyLiveValuesWhileStoresReplaceThem) {
  std::atomic<int> live{0};
  SnapshotCell<Probe> cell(std::make_shared<const Probe>(0, &live));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, dead{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        int v = cell.Read([&](const Probe* p) {
          if (!p->alive.load()) dead.fetch_add(1);
          return p->value;
        });
        if (v < last) backwards.fetch_add(1);
        last = v;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // At least 1000 stores, and on until the readers have run a while (on a loaded machine they
  // may not have been scheduled before the first thousand are done).
  int stored = 0;
  while (stored < 1000 || (reads.load() < 10000 && stored < 100000000)) {
    cell.Store(std::make_shared<const Probe>(++stored, &live));
  }
  stop = true;
  for (auto& r : readers) r.join();
  // Replaced values go once their readers are done.
  hazard::DrainRetired();
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(dead.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(cell.Read([](const Probe* p) { return p->value; }), stored);
}

TEST(SnapshotCell, NestedReadsAndKeptCopies) {
  std::atomic<int> live{0};
  SnapshotCell<Probe> a(std::make_shared<const Probe>(1, &live));
  SnapshotCell<Probe> b(std::make_shared<const Probe>(2, &live));
  // Deeper than the per-thread hazards: the innermost reads fall back to counted copies.
  std::function<int(int)> nest = [&](int depth) -> int {
    if (depth == 0) return 0;
    const auto& cell = depth % 2 ? a : b;
    return cell.Read([&](const Probe* p) { return p->value + nest(depth - 1); });
  };
  EXPECT_EQ(nest(12), 18);

  auto kept = a.Load();
  a.Store(std::make_shared<const Probe>(3, &live));
  EXPECT_TRUE(kept->alive.load());  // a counted copy outlives the swap
  EXPECT_EQ(kept->value, 1);
  kept.reset();
  EXPECT_EQ(live.load(), 2);

  SnapshotCell<Probe> empty;
  EXPECT_FALSE(empty.Read([](const Probe* p) { return p != nullptr; }));
}

}  // namespace
}  // namespace korvel
