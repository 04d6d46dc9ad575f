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
  failure.reset();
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

void ListingRoom::LendEntries(Node* node) noexcept {
  if (node->entries.capacity() > 0 || entry_count_ == 0) return;
  node->entries.swap(entries_[--entry_count_]);
}

void ListingRoom::MakeItems(Node* node, std::size_t n, bool kept_later) {
  if (kept_later && node->item_room < n && n <= kRoom && item_count_ > 0) {
    node->items = std::move(items_[--item_count_]);
    node->item_room = kRoom;
  }
  node->MakeItems(n, kept_later ? kRoom : 0);
}

void ListingRoom::Keep(Node* node, bool entries) noexcept {
  std::unique_ptr<Item[]> items = std::move(node->items);
  const std::size_t room = node->item_room;
  node->item_room = 0;
  if (items != nullptr && room == kRoom && item_count_ < kKept) {
    // Cleared now: the stops were moved out, and a file's slot owns
    // nothing.
    for (std::size_t i = 0; i < std::min(room, node->size); ++i) {
      items[i] = Item{};
    }
    items_[item_count_++] = std::move(items);
  }
  if (!entries) return;
  std::vector<DirEntry> listing;
  listing.swap(node->entries);
  listing.clear();
  if (listing.capacity() > 0 && listing.capacity() <= kRoom &&
      entry_count_ < kKept) {
    entries_[entry_count_++].swap(listing);
  }
}

}  // namespace walk_internal
}  // namespace zemb
