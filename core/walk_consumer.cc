// The ordered consumer: the calling thread takes the finished Nodes in
// the order of a sequential walk and hands them to the observer.

#include "core/walk_engine.h"

namespace zemb {
namespace walk_internal {
namespace {

// The name of entry |index| of a finished Node.
std::string_view EntryName(const Node& node, std::size_t index) {
  return !node.files.empty() ? node.files.name(index)
                             : std::string_view(node.entries[index].name);
}

}  // namespace

Status Engine::WaitForNode(Node* node) {
  for (;;) {
    if (node->state.load(std::memory_order_acquire) != kPending)
      return Status();
    waiting_for_.store(node, std::memory_order_seq_cst);
    if (queued_.load(std::memory_order_seq_cst) == 0) break;
    if (Dequeue(node)) {
      // Nothing else would list it soon: the consumer does, while it
      // would only wait otherwise.
      waiting_for_.store(nullptr, std::memory_order_relaxed);
      ListTask(node, nullptr, /*may_park=*/false);
      if (interrupted_) return Status::Interrupted();
      continue;
    }
    // The consumer is a worker too while it waits: it lists the directory
    // due next, one only, so that it is soon back for its own.
    if (!ListEarliest(/*go_on=*/false)) break;
    if (interrupted_) {
      waiting_for_.store(nullptr, std::memory_order_relaxed);
      return Status::Interrupted();
    }
  }
  Status s = WaitFor(node->state);
  waiting_for_.store(nullptr, std::memory_order_relaxed);
  return s;
}

Status Engine::WaitFor(std::atomic<int>& flag) {
  // Sleep in short slices so an interrupt is seen within one of them.
  constexpr std::int64_t kSlice = 20 * 1000 * 1000;
  for (;;) {
    if (flag.load(std::memory_order_acquire) != 0) return Status();
    // The consumer is one of the walk's threads: with no worker free (or
    // none started at all), the tasks and directories queued are its own.
    if (pool_->RunOne() || ListEarliest(/*go_on=*/false)) {
      // A task may take long (a chunk of a file whose reads never end):
      // the observer is asked after each.
      if (interrupted_ || ConsumerInterrupted()) return Status::Interrupted();
      continue;
    }
    pool_->WaitAsCaller(flag, kSlice);
    if (flag.load(std::memory_order_acquire) != 0) return Status();
    if (observer_.InterruptRequested()) return Status::Interrupted();
  }
}

Status Engine::WalkSerial(const Node& dir, std::optional<std::int64_t>* total) {
  FileStatus status;
  status.type = FileType::kDirectory;
  status.device = dir.link.id.device;
  status.inode = dir.link.id.inode;
  return SequentialWalk(fs_, observer_, &consumer_scratch_, options_, dir.path,
                        status, /*is_top=*/false,
                        WalkBelow{dir.link.up, dir.depth}, total, failure_);
}

void Engine::LeaveWindow(Node* node) {
  // The consumer holds an entered Node's entries whatever the workers do,
  // as a walk on one thread holds the listings of the directories it is
  // in: they no longer count as run ahead. Counted, a directory wider than
  // the window would keep the walk far ahead until the consumer had gone
  // through most of it, listing its sub-directories one at a time.
  ShrinkWindow(node->ahead);
  node->ahead = 0;
}

void Engine::Release(std::unique_ptr<Node>& slot) {
  ShrinkWindow(slot->ahead);
  nodes_.Recycle(std::move(slot));
}

void Engine::ShrinkWindow(std::int64_t entries) {
  if (entries == 0) return;
  const std::int64_t before =
      ahead_.fetch_sub(entries, std::memory_order_seq_cst);
  // Workers that stopped for the walk being far ahead are woken once the
  // consumer has caught up by half the window, all at once, not one per
  // Node it goes through: woken one at a time, each would list one
  // directory, find the walk far ahead again and sleep, and the consumer
  // would spend its time waking them.
  const std::int64_t low = options_.max_ahead / 2;
  if (before > low && before - entries <= low &&
      queued_.load(std::memory_order_seq_cst) != 0) {
    pool_->SignalAll();
  }
}

Status Engine::Enter(Node* node, Item* owner, std::vector<Cursor>* stack,
                     Entered* entered) {
  const WalkSite site{node->depth, true};
  Status s = WaitForNode(node);
  if (s.ok() && node->state.load(std::memory_order_acquire) == kFailed) {
    s = OnListingFailure(observer_, node->path, site, node->Failure(),
                         node->is_top, options_.keep_going, entered);
    if (s.ok()) return s;
  }
  if (!s.ok()) {
    failure_->site = site;
    return s;
  }
  LeaveWindow(node);
  stack->push_back(Cursor{node, owner});
  *entered = Entered::kPushed;
  return Status();
}

Status Engine::Consume(std::vector<Cursor> stack,
                       std::optional<std::int64_t>* total) {
  auto fail = [&](WalkSite site, Status s) {
    failure_->site = site;
    return s;
  };
  Entered entered = Entered::kPushed;
  for (;;) {
    Cursor& cursor = stack.back();
    Node* node = cursor.node;
    const std::size_t n = node->size;
    // The entry to deal with by itself next, or n at the Node's end.
    std::size_t index = n;
    if (subtotals_) {
      if (cursor.next_run < node->runs.segment_count()) {
        const Segment& segment = node->runs.segment(cursor.next_run++);
        if (segment.rows_end > segment.rows_begin) {
          const WalkSite site{node->depth + 1, false};
          SetWalkSite(observer_, site);
          if (Status s = observer_.OnFileSubtotals(
                  node->runs.rows() + segment.rows_begin,
                  segment.rows_end - segment.rows_begin);
              !s.ok()) {
            return fail(site, s);
          }
        }
        cursor.sum += segment.lines;
        if (segment.stop == n) continue;
        index = segment.stop;
      }
    } else if (cursor.next_entry < n) {
      index = cursor.next_entry++;
    }
    if (index == n) {
      std::int64_t sum = cursor.sum;
      Item* owner = cursor.owner;
      stack.pop_back();
      if (stack.empty()) {
        *total = sum;
        return Status();
      }
      // Consumed: every task is done with it. A level taken over from the
      // sequential walk has no slot; it is the walk's until the end.
      if (owner != nullptr) Release(owner->dir);
      stack.back().sum += sum;
      continue;
    }
    if (observer_.InterruptRequested()) {
      return fail(WalkSite{node->depth, true}, Status::Interrupted());
    }
    // Of a finished Node, an observer of subtotals reads the stops only,
    // and one told each file the entries' block when there is one.
    const EntryBlock& files = node->files;
    const ItemKind kind = subtotals_ ? node->runs.stop(cursor.next_run - 1).kind
                          : !files.empty() ? files.kind(index)
                                           : node->items[index].kind;
    const WalkSite site{node->depth + 1, false};
    if (kind == ItemKind::kZero) continue;
    if (kind == ItemKind::kFile) {
      // Joined here, into storage kept from file to file, rather than by
      // the worker into a string per file.
      JoinPathInto(node->path, EntryName(*node, index), &consumer_path_);
      SetWalkSite(observer_, site);
      // A file's scanner facts are in its slot: its Node's entries are
      // never packed then.
      const Item* file = files.empty() ? &node->items[index] : nullptr;
      const std::int64_t lines =
          file != nullptr ? file->lines : files.lines(index);
      const std::int64_t bytes =
          file != nullptr ? file->bytes : files.bytes(index);
      if (Status s = options_.scanner == nullptr
                         ? observer_.OnFile(consumer_path_, lines, bytes)
                         : observer_.OnScannedFile(consumer_path_, lines, bytes,
                                                   file->facts);
          !s.ok()) {
        return fail(site, s);
      }
      cursor.sum += lines;
      continue;
    }
    Item& item = subtotals_       ? node->runs.stop(cursor.next_run - 1)
                 : !files.empty() ? node->files.stop(cursor.next_stop++)
                                  : node->items[index];
    switch (kind) {
      case ItemKind::kZero:
      case ItemKind::kFile:
        break;  // above
      case ItemKind::kError:
        if (options_.keep_going && SkippableFailure(*item.error)) {
          std::string path = JoinPath(node->path, EntryName(*node, index));
          SetWalkSite(observer_, site);
          if (Status s = observer_.OnSkipped(path, *item.error); !s.ok()) {
            return fail(site, s);
          }
          item.error.reset();
          break;
        }
        return fail(site, *item.error);
      case ItemKind::kNoMemory:
        return fail(site, Status::MemoryError());
      case ItemKind::kTooDeep:
        return DepthLimitReached(item.dir->path, WalkSite{site.depth, true},
                                 failure_);
      case ItemKind::kSerialDir: {
        std::optional<std::int64_t> sum;
        if (Status s = WalkSerial(*item.dir, &sum); !s.ok()) return s;
        cursor.sum += sum.value_or(0);
        Release(item.dir);
        break;
      }
      case ItemKind::kQueuedDir:
      case ItemKind::kDir: {
        if (kind == ItemKind::kQueuedDir) {
          bool listed = false;
          item.dir.reset(TakeQueued(node, index, &listed));
          if (item.dir == nullptr) return fail(site, Status::MemoryError());
          // Listed here, it may have been cut short: as WaitForNode.
          if (listed && interrupted_) {
            return fail(WalkSite{item.dir->depth, true}, Status::Interrupted());
          }
        }
        // |cursor| may dangle once the stack grows.
        if (Status s = Enter(item.dir.get(), &item, &stack, &entered);
            !s.ok()) {
          return s;
        }
        if (entered != Entered::kPushed) Release(item.dir);
        break;
      }
    }
  }
}

}  // namespace walk_internal
}  // namespace zemb
