#include "core/walk_nodes.h"

#include <mutex>
#include <utility>

namespace zemb {
namespace walk_internal {

void Node::Renew(std::string_view p, const Node* up, const FileStatus& st,
                 bool top) {
  // What the last directory left: its slots (a sub-directory's Node or an
  // error not consumed, when the walk stopped early) and its entries.
  for (std::size_t i = 0; i < entries.size() && i < item_room; ++i) {
    items[i] = Item{};
  }
  entries.clear();
  rows.clear();
  segments.clear();
  failure = Status();
  path.assign(p);
  parent = up;
  link = WalkPathLink{DirectoryId::Of(st), up != nullptr ? &up->link : nullptr};
  depth = up != nullptr ? up->depth + 1 : 0;
  is_top = top;
  state.store(kPending, std::memory_order_relaxed);
  unfilled.store(0, std::memory_order_relaxed);
  ahead = 0;
  index = 0;
  queue_slot = kNotQueued;
}

void Node::MakeItems(std::size_t n) {
  if (n > item_room) {
    items = std::make_unique<Item[]>(n);
    item_room = n;
  }
  for (std::size_t i = 0; i < n; ++i) items[i].node = this;
}

NodePool::~NodePool() {
  for (Node* node : kept_) delete node;
}

std::unique_ptr<Node> NodePool::Make(std::string_view path, const Node* parent,
                                     const FileStatus& status) {
  Node* kept = nullptr;
  {
    std::lock_guard<BriefMutex> lock(mutex_);
    if (!kept_.empty()) {
      kept = kept_.back();
      kept_.pop_back();
    }
  }
  if (kept == nullptr) {
    return std::make_unique<Node>(path, parent, status, false);
  }
  std::unique_ptr<Node> node(kept);
  node->Renew(path, parent, status, false);
  return node;
}

void NodePool::Recycle(std::unique_ptr<Node> node) noexcept {
  if (node == nullptr) return;
  if (node->entries.capacity() <= kRoomKept && node->item_room <= kRoomKept &&
      node->path.capacity() <= 4 * kRoomKept) {
    std::lock_guard<BriefMutex> lock(mutex_);
    if (kept_.capacity() == 0) {
      try {
        kept_.reserve(kKept);
      } catch (...) {
        return;  // |node| is freed on the way out
      }
    }
    if (kept_.size() < kKept) {
      kept_.push_back(node.release());
      return;
    }
  }
}

}  // namespace walk_internal
}  // namespace zemb
