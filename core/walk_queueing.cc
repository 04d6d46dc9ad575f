// The queue of directories to list. A sub-directory a listing finds
// waits there with no Node (QueuedDir); whoever takes it, an idle worker
// or the consumer that has come to it, makes its Node then. One a worker
// made waits on its parent (Node::made) until the consumer takes it.

#include "core/walk_engine.h"

namespace zemb {
namespace walk_internal {

void Engine::Enqueue(Node* node) {
  bool queued = false;
  bool waited = false;
  {
    std::lock_guard<BriefMutex> lock(queue_mutex_);
    try {
      queue_.Push(QueuedDir::Of(node));
      queued_.fetch_add(1, std::memory_order_seq_cst);
      queued = true;
    } catch (...) {
    }
    // Dekker with WaitForNode: either the consumer finds the Node it waits
    // for queued, or this finds the consumer waiting for it, and lists it
    // at once. The Node is alive: it is not finished.
    if (queued && waiting_for_.load(std::memory_order_seq_cst) == node) {
      waited = UnqueueLocked(node);
    }
  }
  if (queued && !waited) {
    SignalWork();
    return;
  }
  // Waited for, or no room in the queue: listed here and now.
  if (!TryList(node, kGoOn)) FailNode(node);
}

void Engine::EnqueueAll(Node* node, Found* found) {
  const std::size_t n = found->count;
  found->count = 0;
  if (n == 0) return;
  // Made ready outside the lock (a name may need memory), which then only
  // moves them in.
  std::vector<QueuedDir>* batch = nullptr;
  std::size_t ready = 0;
  try {
    batch = &buffers_.Room().batch;
    batch->clear();
    for (; ready < n; ++ready) {
      const FoundDir& dir = found->dirs[ready];
      QueuedDir& queued = batch->emplace_back();
      queued.parent = node;
      queued.index = dir.index;
      queued.id = DirectoryId{dir.device, dir.inode};
      queued.name = node->entries[dir.index].name;
    }
  } catch (...) {
    if (batch != nullptr && batch->size() > ready) batch->pop_back();
  }
  std::size_t pushed = 0;
  {
    std::lock_guard<BriefMutex> lock(queue_mutex_);
    try {
      for (; pushed < ready; ++pushed) {
        queue_.Push(std::move((*batch)[pushed]));
        queued_.fetch_add(1, std::memory_order_seq_cst);
      }
    } catch (...) {
    }
  }
  if (batch != nullptr) batch->clear();
  if (pushed > 0) SignalWork(/*all=*/pushed > 1);
  // What could not be queued is listed here and now.
  for (std::size_t k = pushed; k < n; ++k) ListFoundNow(node, found->dirs[k]);
  // The slot filled last may finish the Node: nothing of it is read after.
  Item* items = node->items.get();
  for (std::size_t k = 0; k < n; ++k) ItemDone(items[found->dirs[k].index]);
}

void Engine::ListFoundNow(Node* node, const FoundDir& dir) {
  Item& item = node->items[dir.index];
  try {
    FileStatus status;
    status.type = FileType::kDirectory;
    status.device = dir.device;
    status.inode = dir.inode;
    std::unique_ptr<Node> made = nodes_.Make(
        JoinPath(node->path, node->entries[dir.index].name), node, status);
    made->index = dir.index;
    item.dir = std::move(made);
    item.kind = ItemKind::kDir;
  } catch (...) {
    item.kind = ItemKind::kNoMemory;
    return;
  }
  if (!TryList(item.dir.get(), kGoOn)) FailNode(item.dir.get());
}

bool Engine::Dequeue(Node* node) {
  std::lock_guard<BriefMutex> lock(queue_mutex_);
  return UnqueueLocked(node);
}

bool Engine::UnqueueLocked(Node* node) {
  QueuedDir taken;
  if (!queue_.RemoveIf([node](const QueuedDir& q) { return q.node == node; },
                       &taken)) {
    return false;
  }
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Engine::PlaceLocked(QueuedDir& queued, Node* blank) {
  blank->Place(queued.parent, queued.index, queued.id);
  std::atomic<Node*>& made = queued.parent->made;
  blank->next_made = made.load(std::memory_order_relaxed);
  while (!made.compare_exchange_weak(blank->next_made, blank,
                                     std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
}

bool Engine::NamePlaced(Node* node, const QueuedDir& queued) {
  try {
    JoinPathInto(queued.parent->path, queued.name, &node->path);
    return true;
  } catch (...) {
    // Failed, it is the consumer's to find among the parent's made ones:
    // not to be touched from here on.
    FailNode(node);
    return false;
  }
}

Node* Engine::DequeueEarliest() {
  // Idle workers look here often: no lock when nothing is queued.
  if (queued_.load(std::memory_order_seq_cst) == 0) return nullptr;
  const bool far_ahead =
      ahead_.load(std::memory_order_relaxed) > options_.max_ahead;
  std::unique_ptr<Node> blank;
  QueuedDir queued;
  Node* node = nullptr;
  for (bool tried = false;; tried = true) {
    {
      std::lock_guard<BriefMutex> lock(queue_mutex_);
      if (queue_.empty()) break;
      const QueuedDir& first = queue_.First();
      // Far ahead, only the one the consumer waits for is listed.
      if (far_ahead &&
          (first.node == nullptr ||
           first.node != waiting_for_.load(std::memory_order_seq_cst))) {
        break;
      }
      if (first.node != nullptr || blank != nullptr) {
        queued = queue_.PopFirst();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        node = queued.node;
        if (node == nullptr) {
          node = blank.release();
          PlaceLocked(queued, node);
        }
        break;
      }
    }
    // A Node for one queued without, had outside the lock, which stays
    // brief. With no memory for it, it waits for the consumer.
    if (tried) break;
    try {
      blank = nodes_.Blank();
    } catch (...) {
    }
  }
  nodes_.Recycle(std::move(blank));
  if (node == nullptr) return nullptr;
  if (queued.node == nullptr && !NamePlaced(node, queued)) return nullptr;
  return node;
}

void Engine::SignalWork(bool all) {
  if (queued_.load(std::memory_order_seq_cst) == 0) return;
  if (ahead_.load(std::memory_order_relaxed) > options_.max_ahead) return;
  if (all) {
    pool_->SignalAll();
  } else {
    pool_->Signal();
  }
}

bool Engine::ListEarliest(bool go_on) {
  if (Cancelled()) return false;
  Node* node = DequeueEarliest();
  if (node == nullptr) return false;
  ListTask(node, nullptr, /*may_park=*/false, go_on);
  return true;
}

Node* Engine::TakeQueued(const Node* parent, std::size_t index, bool* listed) {
  // Most often a worker has made it: no lock then.
  if (Node* made = parent->TakeMade(index)) return made;
  std::unique_ptr<Node> blank;
  QueuedDir queued;
  Node* node = nullptr;
  for (bool tried = false;; tried = true) {
    {
      // Under the lock it is either queued or made.
      std::lock_guard<BriefMutex> lock(queue_mutex_);
      node = parent->TakeMade(index);
      if (node != nullptr) break;
      // Still queued, most likely first (all before it in walk order is
      // consumed).
      if (blank != nullptr && queue_.RemoveIf(
                                  [parent, index](const QueuedDir& q) {
                                    return q.node == nullptr &&
                                           q.parent == parent &&
                                           q.index == index;
                                  },
                                  &queued)) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
    }
    if (tried) break;  // no memory for its Node
    try {
      blank = nodes_.Blank();
    } catch (...) {
    }
  }
  if (node != nullptr) {
    nodes_.Recycle(std::move(blank));
    return node;
  }
  if (queued.parent == nullptr) return nullptr;
  node = blank.release();
  node->Place(parent, index, queued.id);
  if (!NamePlaced(node, queued)) return node;  // failed: Enter tells
  // Nothing else would list it soon: the consumer does, while it would
  // only wait otherwise.
  *listed = true;
  ListTask(node, nullptr, /*may_park=*/false);
  return node;
}

}  // namespace walk_internal
}  // namespace zemb
