/*
 * Manages what directory Nodes hold from listing to reuse. MakeItems gives a Node its slots; once
 * they are filled, RunBlock or EntryBlock packs the results into a single allocation and moves out
 * the slots that own something. The emptied slots and listing can then go to a ListingRoom, which
 * takes no lock, while the Node itself goes back to the mutex-guarded NodePool, whose next Make
 * renews it. Nodes parked on a parent's list are taken off singly by TakeMade or freed together by
 * DropMade.
 */
#include "core/walk_nodes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace zemb {
namespace walk_internal {

// Clearing stops at the smaller of |size| and |item_room|, because ListingRoom::Keep takes the
// slots and zeroes |item_room| but leaves |size| as it was.
void Node::Renew(std::string_view p, const Node* up, const FileStatus& st,
                 bool top) {
  // What the last directory left: its slots (a sub-directory's Node or an
  // error not consumed, when the walk stopped early) and its entries.
  for (std::size_t i = 0; i < size && i < item_room; ++i) items[i] = Item{};
  entries.clear();
  size = 0;
  DropMade();
  next_made = nullptr;
  runs.Reset();
  files.Reset();
  failure.reset();
  path.assign(p);
  parent = up;
  // Points into the parent's own link, so the parent must stay alive and in place as long as this
  // Node's link is followed.
  link = WalkPathLink{DirectoryId::Of(st), up != nullptr ? &up->link : nullptr};
  depth = up != nullptr ? up->depth + 1 : 0;
  is_top = top;
  state.store(kPending, std::memory_order_relaxed);
  unfilled.store(0, std::memory_order_relaxed);
  ahead = 0;
  index = 0;
}

// Unlike Renew, needs a non-null |up|. The path, state and counters stay as Renew left them.
void Node::Place(const Node* up, std::size_t at, DirectoryId id) {
  parent = up;
  index = at;
  link = WalkPathLink{id, &up->link};
  depth = up->depth + 1;
  is_top = false;
}

// Detaches the whole list in one exchange, then frees it. Deleting a child runs its own DropMade,
// so Nodes parked further down go too.
void Node::DropMade() noexcept {
  Node* child = made.exchange(nullptr, std::memory_order_acquire);
  while (child != nullptr) {
    Node* next = child->next_made;
    delete child;
    child = next;
  }
}

Node* Node::TakeMade(std::size_t at) const noexcept {
  for (;;) {
    // Pushes change only the head, and no other thread removes Nodes, so the head's |next_made|
    // stays valid up to the exchange below.
    Node* head = made.load(std::memory_order_acquire);
    if (head == nullptr) return nullptr;
    if (head->index == at) {
      // A push may have come in front of it meanwhile: then it is looked
      // for again, below the new head.
      if (made.compare_exchange_strong(head, head->next_made,
                                       std::memory_order_acquire)) {
        head->next_made = nullptr;
        return head;
      }
      continue;
    }
    // Below the head only the consumer changes the links.
    for (Node* before = head; before->next_made != nullptr;
         before = before->next_made) {
      Node* child = before->next_made;
      if (child->index == at) {
        // With indices 7, 3, 5 in the list, taking 3 links 7 straight to 5; the head is untouched,
        // so no atomic write is needed.
        before->next_made = child->next_made;
        child->next_made = nullptr;
        return child;
      }
    }
    return nullptr;
  }
}

// The parts follow one another with no padding between them.
static_assert(sizeof(KeySubtotal) % alignof(Segment) == 0);
static_assert(sizeof(Segment) % alignof(Item) == 0);
// Lets RunBlock::Reset release the bytes without running destructors for these two parts.
static_assert(std::is_trivially_destructible_v<KeySubtotal> &&
              std::is_trivially_destructible_v<Segment>);
// The block comes from a plain array new of bytes, which guarantees no more than the default
// alignment.
static_assert(alignof(Item) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
              alignof(KeySubtotal) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

// Measures and allocates first, then fills. The keys in |rows| must not view this block's earlier
// contents, which Reset frees before they are copied.
void RunBlock::Build(const std::vector<KeySubtotal>& rows,
                     const std::vector<Segment>& segments, Item* items,
                     bool copy_keys) {
  // The last run has no stop: 3 segments give 2 stop slots. No segments give 0 instead of wrapping
  // around.
  const std::size_t stops = segments.empty() ? 0 : segments.size() - 1;
  std::size_t key_bytes = 0;
  if (copy_keys) {
    for (const KeySubtotal& row : rows) key_bytes += row.key.size();
  }
  const std::size_t keys_at = rows.size() * sizeof(KeySubtotal) +
                              segments.size() * sizeof(Segment) +
                              stops * sizeof(Item);
  auto block = std::make_unique_for_overwrite<std::byte[]>(keys_at + key_bytes);
  // Nothing below throws.
  Reset();
  block_ = std::move(block);
  // Both counts must be set before SegmentsAt and StopsAt are used, since the offsets are computed
  // from them.
  rows_ = rows.size();
  segments_ = segments.size();
  auto* row_copies = At<KeySubtotal>(0);
  std::uninitialized_copy(rows.begin(), rows.end(), row_copies);
  std::uninitialized_copy(segments.begin(), segments.end(),
                          At<Segment>(SegmentsAt()));
  auto* stop_slots = At<Item>(StopsAt());
  for (std::size_t k = 0; k < stops; ++k) {
    new (&stop_slots[k]) Item(std::move(items[segments[k].stop]));
  }
  // Without copies the rows go on viewing the caller's key storage, which must then outlive the
  // block's use.
  if (!copy_keys) return;
  char* keys = At<char>(keys_at);
  for (std::size_t r = 0; r < rows_; ++r) {
    const std::string_view key = row_copies[r].key;
    // An empty view may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (!key.empty()) std::memcpy(keys, key.data(), key.size());
    row_copies[r].key = std::string_view(keys, key.size());
    keys += key.size();
  }
}

void RunBlock::Reset() noexcept {
  if (block_ == nullptr) return;
  Item* stop_slots = At<Item>(StopsAt());
  for (std::size_t k = 0; k + 1 < segments_; ++k) stop_slots[k].~Item();
  // The rows and runs hold nothing to destroy.
  block_.reset();
  // Zeroed only now: StopsAt and the loop above needed the old counts.
  rows_ = 0;
  segments_ = 0;
}

bool EntryBlock::Build(const std::vector<DirEntry>& entries, Item* items,
                       std::size_t n) {
  std::size_t stops = 0;
  std::size_t name_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ItemKind kind = items[i].kind;
    if (kind != ItemKind::kFile && kind != ItemKind::kZero) ++stops;
    name_bytes += entries[i].name.size();
  }
  // Name ends are stored as 32-bit offsets. Checked before anything is moved, so the caller can
  // keep the slots and listing instead.
  if (name_bytes > UINT32_MAX) return false;
  static_assert(sizeof(Item) % alignof(std::int64_t) == 0);
  // Parts run from the strictest alignment to the loosest, so none needs padding. An entry costs
  // 16 + 4 + 1 = 21 bytes plus its name, and a stop adds an Item.
  auto block = std::make_unique_for_overwrite<std::byte[]>(
      stops * sizeof(Item) +
      n * (2 * sizeof(std::int64_t) + sizeof(std::uint32_t) + 1) + name_bytes);
  // Nothing below throws.
  Reset();
  block_ = std::move(block);
  size_ = n;
  stops_ = stops;
  Item* stop_slots = At<Item>(0);
  std::int64_t* counts = At<std::int64_t>(LinesAt());
  std::uint32_t* ends = At<std::uint32_t>(EndsAt());
  std::uint8_t* kinds = At<std::uint8_t>(KindsAt());
  char* names = At<char>(NamesAt());
  std::size_t k = 0;
  std::uint32_t end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Item& item = items[i];
    kinds[i] = static_cast<std::uint8_t>(item.kind);
    counts[i] = item.kind == ItemKind::kFile ? item.lines : 0;
    // Bytes follow all the lines: with n = 3, entry 1 has its lines at 1 and its bytes at 4.
    counts[n + i] = item.kind == ItemKind::kFile ? item.bytes : 0;
    if (item.kind != ItemKind::kFile && item.kind != ItemKind::kZero) {
      new (&stop_slots[k++]) Item(std::move(item));
    }
    const std::string& name = entries[i].name;
    if (!name.empty()) std::memcpy(names + end, name.data(), name.size());
    end += static_cast<std::uint32_t>(name.size());
    // Names "ab", "" and "c" give ends 2, 2, 3, so entry 1 reads as empty and entry 2 as the byte
    // from 2 to 3.
    ends[i] = end;
  }
  return true;
}

void EntryBlock::Reset() noexcept {
  if (block_ == nullptr) return;
  Item* stop_slots = At<Item>(0);
  for (std::size_t k = 0; k < stops_; ++k) stop_slots[k].~Item();
  block_.reset();
  size_ = 0;
  stops_ = 0;
}

// Reused slots are not cleared here; Renew or Keep has done that. Growing replaces the array and
// drops its old contents, so it must come before any slot is filled.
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
  // Owned before Renew, which can throw while copying the path; the Node is then freed, not
  // leaked.
  std::unique_ptr<Node> node(kept);
  node->Renew(path, parent, status, false);
  return node;
}

std::unique_ptr<Node> NodePool::Blank() {
  return Make(std::string_view(), nullptr, FileStatus{});
}

void NodePool::Recycle(std::unique_ptr<Node> node) noexcept {
  if (node == nullptr) return;
  // Made to measure: not worth keeping.
  node->runs.Reset();
  node->files.Reset();
  node->DropMade();
  if (node->entries.capacity() <= kRoomKept && node->item_room <= kRoomKept &&
      node->path.capacity() <= 4 * kRoomKept) {
    std::lock_guard<BriefMutex> lock(mutex_);
    // Reserved once in full, so the push_back below never reallocates and cannot throw after
    // release() has given up ownership.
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
  // The swap leaves a listing without room in the vacated place, ready for Keep to fill.
  node->entries.swap(entries_[--entry_count_]);
}

void ListingRoom::MakeItems(Node* node, std::size_t n, bool kept_later) {
  if (kept_later && node->item_room < n && n <= kRoom && item_count_ > 0) {
    node->items = std::move(items_[--item_count_]);
    node->item_room = kRoom;
  }
  // A kept set already has room for 64, so this only ties the slots to the Node. For n = 100 it
  // allocates exactly 100, which Keep will later free.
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
  // Leaves the Node with no capacity, which is what LendEntries checks for. A listing that is not
  // kept is freed on return.
  listing.swap(node->entries);
  listing.clear();
  if (listing.capacity() > 0 && listing.capacity() <= kRoom &&
      entry_count_ < kKept) {
    entries_[entry_count_++].swap(listing);
  }
}

}  // namespace walk_internal
}  // namespace zemb
