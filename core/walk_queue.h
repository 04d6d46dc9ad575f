// WalkQueue: the directories waiting to be listed, the earliest in walk
// order first, for the parallel walk's idle workers.
//
// A binary heap in one vector: queuing a directory allocates nothing (the
// vector grows by doubling, rarely), so the lock around it is held for a
// few comparisons only. Each queued node keeps its place in the heap
// (|queue_slot|), so that the one the consumer waits for can be taken out
// from anywhere. Not thread-safe: the engine guards it with its mutex.

#ifndef ZEMB_CORE_WALK_QUEUE_H_
#define ZEMB_CORE_WALK_QUEUE_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace zemb {
namespace walk_internal {

// |NodeT| has a std::size_t |queue_slot|, kNotQueued when it is in no
// queue; |Before|(a, b) says whether |a| comes before |b|.
inline constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);

template <typename NodeT, typename Before>
class WalkQueue {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }

  // Throws std::bad_alloc (nothing queued then).
  void Push(NodeT* node) {
    heap_.push_back(node);
    SiftUp(heap_.size() - 1);
  }

  // The earliest node; the queue must not be empty.
  NodeT* First() const { return heap_.front(); }

  // The earliest node, taken out; the queue must not be empty.
  NodeT* PopFirst() {
    NodeT* first = heap_.front();
    RemoveAt(0);
    return first;
  }

  // Takes |node| out: false when it is not queued.
  bool Remove(NodeT* node) {
    if (node->queue_slot == kNotQueued) return false;
    RemoveAt(node->queue_slot);
    return true;
  }

 private:
  void Place(std::size_t slot, NodeT* node) {
    heap_[slot] = node;
    node->queue_slot = slot;
  }

  void RemoveAt(std::size_t slot) {
    heap_[slot]->queue_slot = kNotQueued;
    NodeT* last = heap_.back();
    heap_.pop_back();
    if (slot == heap_.size()) return;
    Place(slot, last);
    // The one moved in may belong above or below its new place.
    if (slot > 0 && before_(last, heap_[(slot - 1) / 2])) {
      SiftUp(slot);
    } else {
      SiftDown(slot);
    }
  }

  void SiftUp(std::size_t slot) {
    NodeT* node = heap_[slot];
    while (slot > 0) {
      const std::size_t up = (slot - 1) / 2;
      if (!before_(node, heap_[up])) break;
      Place(slot, heap_[up]);
      slot = up;
    }
    Place(slot, node);
  }

  void SiftDown(std::size_t slot) {
    NodeT* node = heap_[slot];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t child = 2 * slot + 1;
      if (child >= n) break;
      if (child + 1 < n && before_(heap_[child + 1], heap_[child])) ++child;
      if (!before_(heap_[child], node)) break;
      Place(slot, heap_[child]);
      slot = child;
    }
    Place(slot, node);
  }

  std::vector<NodeT*> heap_;
  Before before_;
};

}  // namespace walk_internal
}  // namespace zemb

#endif  // ZEMB_CORE_WALK_QUEUE_H_
