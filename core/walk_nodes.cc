#include "core/walk_nodes.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace zemb {
namespace walk_internal {

void Node::Renew(std::string_view p, const Node* up, const FileStatus& st,
                 bool top) {
  // What the last directory left: its slots (a sub-directory's Node or an
  // error not consumed, when the walk stopped early) and its entries.
  for (std::size_t i = 0; i < size && i < item_room; ++i) items[i] = Item{};
  entries.clear();
  size = 0;
  rows.clear();
  segments.clear();
  stops.clear();
  keys.clear();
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

void Node::MakeItems(std::size_t n, std::size_t min_room) {
  if (n > item_room) {
    const std::size_t room = std::max(n, min_room);
    items = std::make_unique<Item[]>(room);
    item_room = room;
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

void NodePool::MakeItems(Node* node, std::size_t n, bool kept_later) {
  if (kept_later && node->item_room < n && n <= kRoomKept) {
    std::unique_ptr<Item[]> kept;
    {
      std::lock_guard<BriefMutex> lock(mutex_);
      if (!kept_items_.empty()) {
        kept = std::move(kept_items_.back());
        kept_items_.pop_back();
      }
    }
    if (kept != nullptr) {
      node->items = std::move(kept);
      node->item_room = kRoomKept;
    }
  }
  node->MakeItems(n, kept_later ? kRoomKept : 0);
}

void NodePool::KeepItems(Node* node) noexcept {
  std::unique_ptr<Item[]> items = std::move(node->items);
  const std::size_t room = node->item_room;
  node->item_room = 0;
  if (items == nullptr || room != kRoomKept) return;
  // Cleared now, outside the lock: the stops were moved out, and a file's
  // slot owns nothing.
  const std::size_t used = std::min(room, node->size);
  for (std::size_t i = 0; i < used; ++i) items[i] = Item{};
  std::lock_guard<BriefMutex> lock(mutex_);
  if (kept_items_.capacity() == 0) {
    try {
      kept_items_.reserve(kKept);
    } catch (...) {
      return;  // |items| is freed on the way out
    }
  }
  if (kept_items_.size() < kKept) kept_items_.push_back(std::move(items));
}

void NodePool::LendEntries(Node* node) noexcept {
  if (node->entries.capacity() > 0) return;
  std::lock_guard<BriefMutex> lock(mutex_);
  if (kept_entries_.empty()) return;
  node->entries.swap(kept_entries_.back());
  kept_entries_.pop_back();
}

void NodePool::KeepEntries(Node* node) noexcept {
  std::vector<DirEntry> entries;
  entries.swap(node->entries);
  entries.clear();
  if (entries.capacity() == 0 || entries.capacity() > kRoomKept) return;
  std::lock_guard<BriefMutex> lock(mutex_);
  if (kept_entries_.capacity() == 0) {
    try {
      kept_entries_.reserve(kKept);
    } catch (...) {
      return;  // |entries| is freed on the way out
    }
  }
  if (kept_entries_.size() < kKept) kept_entries_.push_back(std::move(entries));
}

}  // namespace walk_internal
}  // namespace zemb
