// The hand-over: a walk the calling thread began alone becomes the
// Nodes of a parallel walk, with nothing walked twice.

#include "core/walk_engine.h"

namespace zemb {
namespace walk_internal {

std::unique_ptr<Node> Engine::TakeOver(std::deque<WalkLevel>& levels,
                                       std::vector<Cursor>* stack) {
  std::unique_ptr<Node> root;
  Node* parent = nullptr;
  Item* owner = nullptr;  // the parent's slot of the level below
  for (std::size_t i = 0; i < levels.size(); ++i) {
    WalkLevel& level = levels[i];
    const bool innermost = i + 1 == levels.size();
    FileStatus status;
    status.type = FileType::kDirectory;
    status.device = level.link.id.device;
    status.inode = level.link.id.inode;
    auto node = std::make_unique<Node>(level.path, parent, status, false);
    node->index = i > 0 ? levels[i - 1].next - 1 : 0;
    node->entries.reserve(level.names.size());
    for (std::string& name : level.names) {
      node->entries.push_back(DirEntry{std::move(name), EntryHint::kUnknown});
    }
    const std::size_t n = node->entries.size();
    node->MakeItems(n);
    const std::size_t rest = n - level.next;
    node->unfilled.store(rest + 1, std::memory_order_relaxed);
    Node* taken = node.get();
    if (owner != nullptr) {
      owner->kind = ItemKind::kDir;
      owner->dir = std::move(node);
    } else {
      root = std::move(node);
    }
    // Observers of subtotals step through runs: the first run of a level
    // with one below ends at that level's entry, which is consumed.
    Cursor cursor{taken, owner};
    cursor.next_entry = level.next;
    cursor.next_run = innermost ? 0 : 1;
    cursor.sum = level.sum;
    stack->push_back(cursor);
    parent = taken;
    owner = innermost ? nullptr : &taken->items[level.next - 1];
  }
  // The levels are the consumer's own, entered: none of their entries
  // counts as run ahead (LeaveWindow).
  return root;
}

void Engine::CountRest(Node* node, std::size_t begin) {
  const std::size_t n = node->entries.size();
  for (std::size_t b = begin; b < n; b += kEntriesPerTask) {
    const std::size_t e = std::min(n, b + kEntriesPerTask);
    if (!TryRun(node, b, e)) {
      for (std::size_t i = b; i < n; ++i) PublishNoMemory(node->items[i]);
      break;
    }
  }
  if (node->unfilled.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishNode(node);
  }
}

}  // namespace walk_internal
}  // namespace zemb
