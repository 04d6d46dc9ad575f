// WalkQueue: the directories waiting to be listed, the earliest in walk
// order first, for the parallel walk's idle workers.
//
// A binary heap of values in one vector: queuing a directory allocates
// nothing (the vector grows by doubling, rarely), so the lock around it is
// held for a few comparisons only. The one the consumer waits for is
// almost always the first (everything before it in walk order is
// consumed), so taking out a given one looks there first. Not
// thread-safe: the engine guards it with its mutex.

#ifndef ZEMB_CORE_WALK_QUEUE_H_
#define ZEMB_CORE_WALK_QUEUE_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace zemb {
namespace walk_internal {

// |Before|(a, b) says whether |a| comes before |b|. Moving a T must not
// throw.
template <typename T, typename Before>
class WalkQueue {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }

  // Throws std::bad_alloc (nothing queued then).
  void Push(T value) {
    heap_.push_back(std::move(value));
    SiftUp(heap_.size() - 1);
  }

  // The earliest; the queue must not be empty.
  const T& First() const { return heap_.front(); }

  // The earliest, taken out; the queue must not be empty.
  T PopFirst() { return TakeAt(0); }

  // Takes out into *out the first one |match| holds for, the earliest
  // first: false when there is none.
  template <typename Match>
  bool RemoveIf(Match match, T* out) {
    for (std::size_t slot = 0; slot < heap_.size(); ++slot) {
      if (match(heap_[slot])) {
        *out = TakeAt(slot);
        return true;
      }
    }
    return false;
  }

 private:
  T TakeAt(std::size_t slot) {
    T taken = std::move(heap_[slot]);
    if (slot + 1 < heap_.size()) {
      heap_[slot] = std::move(heap_.back());
      heap_.pop_back();
      // The one moved in may belong above or below its new place.
      if (slot > 0 && before_(heap_[slot], heap_[(slot - 1) / 2])) {
        SiftUp(slot);
      } else {
        SiftDown(slot);
      }
    } else {
      heap_.pop_back();
    }
    return taken;
  }

  void SiftUp(std::size_t slot) {
    T value = std::move(heap_[slot]);
    while (slot > 0) {
      const std::size_t up = (slot - 1) / 2;
      if (!before_(value, heap_[up])) break;
      heap_[slot] = std::move(heap_[up]);
      slot = up;
    }
    heap_[slot] = std::move(value);
  }

  void SiftDown(std::size_t slot) {
    T value = std::move(heap_[slot]);
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t child = 2 * slot + 1;
      if (child >= n) break;
      if (child + 1 < n && before_(heap_[child + 1], heap_[child])) ++child;
      if (!before_(heap_[child], value)) break;
      heap_[slot] = std::move(heap_[child]);
      slot = child;
    }
    heap_[slot] = std::move(value);
  }

  std::vector<T> heap_;
  Before before_;
};

}  // namespace walk_internal
}  // namespace zemb

#endif  // ZEMB_CORE_WALK_QUEUE_H_
