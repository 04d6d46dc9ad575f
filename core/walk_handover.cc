// The hand-over: a walk the calling thread began alone becomes the
// Nodes of a parallel walk, with nothing walked twice.

#include "core/walk_engine.h"

namespace zemb {
namespace walk_internal {

std::vector<std::unique_ptr<Node>> Engine::TakeOver(
    std::deque<WalkLevel>& levels, std::vector<Cursor>* stack) {
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.reserve(levels.size());
  Node* parent = nullptr;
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
    node->size = n;
    node->MakeItems(n);
    const std::size_t rest = n - level.next;
    node->unfilled.store(rest + 1, std::memory_order_relaxed);
    // The entry of the level below is a sub-directory, consumed already:
    // it ends the first run of this level (which an observer of subtotals
    // steps past), and its Node is not the slot's to own. The slot moves
    // once the Node is finished (Node::runs), while the consumer is in
    // the level below.
    if (!innermost) node->items[level.next - 1].kind = ItemKind::kDir;
    Cursor cursor{node.get(), nullptr};
    cursor.next_entry = level.next;
    cursor.next_run = innermost ? 0 : 1;
    cursor.next_stop = innermost ? 0 : 1;
    cursor.sum = level.sum;
    stack->push_back(cursor);
    parent = node.get();
    nodes.push_back(std::move(node));
  }
  // The levels are the consumer's own, entered: none of their entries
  // counts as run ahead (LeaveWindow).
  return nodes;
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
