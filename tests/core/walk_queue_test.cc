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

struct ByKey {
  bool operator()(int a, int b) const { return a < b; }
};

// Random pushes, pops of the first and removals from anywhere, checked at
// every step against an ordered set: the first out is always the least,
// and a removal finds what is queued and only that.
TEST(WalkQueueTest, GivesTheEarliestFirstThroughPushesPopsAndRemovals) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 random(seed);
    constexpr int kKeys = 300;
    WalkQueue<int, ByKey> queue;
    std::set<int> expected;
    for (int step = 0; step < 5000; ++step) {
      const int key = static_cast<int>((random() % kKeys) * 7919 % kKeys);
      switch (random() % 3) {
        case 0:
          if (expected.insert(key).second) queue.Push(key);
          break;
        case 1:
          if (!queue.empty()) {
            ASSERT_EQ(queue.First(), *expected.begin()) << "seed " << seed;
            ASSERT_EQ(queue.PopFirst(), *expected.begin()) << "seed " << seed;
            expected.erase(expected.begin());
          }
          break;
        default: {
          int taken = -1;
          const bool found = queue.RemoveIf(
              [key](int queued) { return queued == key; }, &taken);
          ASSERT_EQ(found, expected.erase(key) == 1);
          if (found) {
            EXPECT_EQ(taken, key);
          }
        }
      }
      ASSERT_EQ(queue.size(), expected.size());
    }
    while (!queue.empty()) {
      ASSERT_EQ(queue.PopFirst(), *expected.begin());
      expected.erase(expected.begin());
    }
  }
}

}  // namespace
}  // namespace walk_internal
}  // namespace zemb
