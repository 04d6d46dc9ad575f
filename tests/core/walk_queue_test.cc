#include "core/walk_queue.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "gtest/gtest.h"

namespace zemb {
namespace walk_internal {
namespace {

struct Entry {
  int key = 0;
  std::size_t queue_slot = kNotQueued;
};

struct ByKey {
  bool operator()(const Entry* a, const Entry* b) const {
    return a->key < b->key;
  }
};

// Random pushes, pops of the first and removals from anywhere, checked at
// every step against an ordered set: the first out is always the least,
// and every entry knows whether it is queued.
TEST(WalkQueueTest, GivesTheEarliestFirstThroughPushesPopsAndRemovals) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 random(seed);
    std::vector<Entry> entries(300);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].key = static_cast<int>((i * 7919) % entries.size());
    }
    WalkQueue<Entry, ByKey> queue;
    std::set<int> expected;
    for (int step = 0; step < 5000; ++step) {
      Entry& e = entries[random() % entries.size()];
      switch (random() % 3) {
        case 0:
          if (e.queue_slot == kNotQueued) {
            queue.Push(&e);
            expected.insert(e.key);
          }
          break;
        case 1:
          if (!queue.empty()) {
            Entry* first = queue.PopFirst();
            ASSERT_EQ(first->key, *expected.begin()) << "seed " << seed;
            EXPECT_EQ(first->queue_slot, kNotQueued);
            expected.erase(expected.begin());
          }
          break;
        default:
          ASSERT_EQ(queue.Remove(&e), expected.erase(e.key) == 1);
          EXPECT_EQ(e.queue_slot, kNotQueued);
      }
      ASSERT_EQ(queue.size(), expected.size());
    }
    for (const Entry& e : entries) {
      EXPECT_EQ(e.queue_slot != kNotQueued, expected.count(e.key) == 1);
    }
    while (!queue.empty()) {
      ASSERT_EQ(queue.PopFirst()->key, *expected.begin());
      expected.erase(expected.begin());
    }
  }
}

}  // namespace
}  // namespace walk_internal
}  // namespace zemb
