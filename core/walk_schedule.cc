// The schedule: the tasks that list directories and count their entries,
// how far the walk may run ahead of the consumer, and the directories
// parked until it catches up.

#include "core/walk_engine.h"

namespace zemb {
namespace walk_internal {

void Engine::Publish(std::atomic<int>& flag, int value) {
  // Dekker with WaitFor: either the consumer sees the value, or this sees
  // the consumer asleep on this very flag and wakes it. Nothing shared is
  // written here, so publishing scales with the workers; from the store on
  // the slot's Node may be gone, and only its address is compared.
  flag.store(value, std::memory_order_seq_cst);
  pool_->WakeCaller(&flag);
}

void Engine::ListJob(const WalkTask& task) {
  static_cast<Engine*>(task.context)
      ->ListTask(static_cast<Node*>(task.object), nullptr,
                 (task.flags & kMayPark) != 0, (task.flags & kGoOn) != 0);
}

void Engine::RunJob(const WalkTask& task) {
  static_cast<Engine*>(task.context)
      ->RunTask(static_cast<Node*>(task.object),
                static_cast<std::size_t>(task.begin),
                static_cast<std::size_t>(task.end));
}

bool Engine::FetchJob(void* engine) {
  return static_cast<Engine*>(engine)->ListEarliest(/*go_on=*/true);
}

std::size_t Engine::QueuedJobs(void* engine) {
  return static_cast<Engine*>(engine)->queued_.load(std::memory_order_relaxed);
}

void Engine::ChunkJob(const WalkTask& task) {
  static_cast<Engine*>(task.context)
      ->CountChunk(static_cast<ChunkedFile*>(task.object), task.begin,
                   task.end);
}

bool Engine::TryList(Node* node, std::uint32_t flags) {
  WalkTask task;
  task.run = &ListJob;
  task.context = this;
  task.object = node;
  task.flags = flags;
  return pool_->TryPush(task);
}

bool Engine::TryRun(Node* node, std::size_t begin, std::size_t end) {
  WalkTask task;
  task.run = &RunJob;
  task.context = this;
  task.object = node;
  task.begin = static_cast<std::int64_t>(begin);
  task.end = static_cast<std::int64_t>(end);
  return pool_->TryPush(task);
}

bool Engine::PrepareWorker(void* engine) {
  try {
    (void)static_cast<Engine*>(engine)->buffers_.Get();
    return true;
  } catch (...) {
    return false;  // one worker fewer: the others and the consumer go on
  }
}

void Engine::PublishNoMemory(Item& item) {
  item.kind = ItemKind::kNoMemory;
  ItemDone(item);
}

void Engine::ItemDone(Item& item) {
  Node* node = item.node;
  if (node->unfilled.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishNode(node);
  }
}

void Engine::FinishNode(Node* node) {
  if (subtotals_) {
    const std::size_t n = node->entries.size();
    bool keep_names = false;
    ListingRoom* room = nullptr;
    try {
      room = &buffers_.Room();
    } catch (...) {
      // No room of this thread's: the runs are built in room of their own,
      // and the slots and the listing stay with the Node until it goes.
    }
    RunScratch own;
    RunScratch& scratch = room != nullptr ? room->scratch : own;
    try {
      // The files of one run at a time, sorted by key so that equal keys
      // are summed into one row.
      auto& run = scratch.run;
      auto& rows = scratch.rows;
      auto& segments = scratch.segments;
      run.clear();
      rows.clear();
      segments.clear();
      Segment segment;
      for (std::size_t i = 0; i <= n; ++i) {
        const Item* item = i < n ? &node->items[i] : nullptr;
        // A file the scanner skipped is in no sum, as an entry that is
        // not a file.
        if (item != nullptr &&
            (item->kind == ItemKind::kZero ||
             (item->kind == ItemKind::kFile && item->facts.skip))) {
          continue;
        }
        if (item != nullptr && item->kind == ItemKind::kFile) {
          run.emplace_back(ExtensionKey(node->entries[i].name), i);
          continue;
        }
        std::sort(run.begin(), run.end());
        for (const auto& [key, index] : run) {
          const Item& file = node->items[index];
          if (rows.size() == segment.rows_begin || rows.back().key != key) {
            rows.push_back(KeySubtotal{key, ExtensionEntry{}});
          }
          ExtensionEntry& entry = rows.back().entry;
          ++entry.files;
          entry.lines += file.lines;
          entry.bytes += file.bytes;
          segment.lines += file.lines;
        }
        run.clear();
        segment.rows_end = rows.size();
        segment.stop = i;
        segments.push_back(segment);
        if (item != nullptr) {
          keep_names = keep_names || item->kind == ItemKind::kError;
        }
        segment = Segment{rows.size(), rows.size(), 0, 0};
      }
      node->runs.Build(rows, segments, node->items.get(), !keep_names);
    } catch (...) {
      scratch.Trim();
      FailNode(node);
      return;
    }
    scratch.Trim();
    if (room != nullptr) room->Keep(node, /*entries=*/!keep_names);
  } else if (compact_files_) {
    PackEntries(node);
  }
  Publish(node->state, kDone);
}

void Engine::PackEntries(Node* node) {
  try {
    ListingRoom& room = buffers_.Room();
    if (!node->files.Build(node->entries, node->items.get(), node->size)) {
      return;
    }
    room.Keep(node, /*entries=*/true);
  } catch (...) {
    // The slots and the listing stay with the Node, which the consumer
    // reads then.
  }
}

void Engine::PublishError(Item& item, Status&& s) {
  try {
    item.error = std::make_unique<Status>(std::move(s));
    item.kind = ItemKind::kError;
  } catch (...) {
    item.kind = ItemKind::kNoMemory;
  }
  ItemDone(item);
}

bool Engine::ConsumerInterrupted() {
  if (std::this_thread::get_id() != consumer_) return false;
  if (!observer_.InterruptRequested()) return false;
  interrupted_ = true;
  cancel_.store(true);
  return true;
}

void Engine::FailNode(Node* node) {
  node->failure.reset();  // for want of memory: allocates nothing
  Publish(node->state, kFailed);
}

void Engine::ListTask(Node* node, std::unique_ptr<DirectoryHandle> parent,
                      bool may_park, bool go_on) {
  while (node != nullptr) {
    if (Cancelled()) return;
    if (may_park &&
        ahead_.load(std::memory_order_relaxed) > options_.max_ahead) {
      Enqueue(node);
      return;
    }
    may_park = true;
    // The directory stays open while this task counts the first run of its
    // entries, so they are looked up by name, and while the next level is
    // opened from it.
    std::unique_ptr<DirectoryHandle> directory;
    std::size_t n = 0;
    ListingRoom* room = nullptr;
    try {
      room = &buffers_.Room();
      room->LendEntries(node);
    } catch (...) {
    }
    try {
      Status s;
      if (parent != nullptr) {
        const std::size_t slash = node->path.rfind('/');
        s = parent->OpenSubdirectory(node->path.substr(slash + 1), node->path,
                                     &node->entries, &directory);
        parent.reset();
      } else {
        s = fs_.OpenDirectory(node->path, &node->entries, &directory);
      }
      if (!s.ok()) {
        node->failure = std::make_unique<Status>(std::move(s));
        Publish(node->state, kFailed);
        return;
      }
      n = node->entries.size();
      node->size = n;
      if (room != nullptr) {
        room->MakeItems(node, n, /*kept_later=*/subtotals_ || compact_files_);
      } else {
        node->MakeItems(n);
      }
    } catch (...) {
      FailNode(node);
      return;
    }
    node->ahead = static_cast<std::int64_t>(n);
    ahead_.fetch_add(node->ahead, std::memory_order_relaxed);
    if (n == 0) {
      FinishNode(node);
      node = nullptr;
      continue;
    }
    // One more than the slots until the runs are out, so that no run can
    // finish (and free) the Node while this task still spawns them.
    node->unfilled.store(n + 1, std::memory_order_relaxed);
    // Runs that cannot be spawned are failed here, before anyone looks.
    for (std::size_t begin = kEntriesPerTask; begin < n;
         begin += kEntriesPerTask) {
      std::size_t end = std::min(n, begin + kEntriesPerTask);
      if (!TryRun(node, begin, end)) {
        for (std::size_t i = begin; i < n; ++i) PublishNoMemory(node->items[i]);
        break;
      }
    }
    // The first run is this task's; its last slot is filled after the
    // extra count is dropped here, which therefore never finishes the Node.
    node->unfilled.fetch_sub(1, std::memory_order_acq_rel);
    Node* next =
        CountEntries(node, 0, std::min(n, kEntriesPerTask), *directory);
    if (next != nullptr && !go_on) {
      Enqueue(next);
      return;
    }
    parent = std::move(directory);
    node = next;
  }
}

void Engine::RunTask(Node* node, std::size_t begin, std::size_t end) {
  if (Cancelled()) return;
  // Another worker listed the directory: its descriptor is not valid here.
  // Should the directory have gone since, look the entries up by path,
  // which finds them gone as the host would.
  std::unique_ptr<DirectoryHandle> directory;
  try {
    if (!fs_.OpenDirectory(node->path, nullptr, &directory).ok()) {
      // The base class's handle fails only for want of memory.
      (void)fs_.FileSystem::OpenDirectory(node->path, nullptr, &directory);
    }
  } catch (...) {
  }
  if (directory == nullptr) {
    for (std::size_t i = begin; i < end; ++i) PublishNoMemory(node->items[i]);
    return;
  }
  Node* next = CountEntries(node, begin, end, *directory);
  if (next != nullptr) ListTask(next, std::move(directory));
}

Node* Engine::CountEntries(Node* node, std::size_t begin, std::size_t end,
                           DirectoryHandle& directory) {
  ReadBuffer* buffer = nullptr;
  try {
    buffer = &buffers_.Get();
  } catch (...) {
    for (std::size_t i = begin; i < end; ++i) PublishNoMemory(node->items[i]);
    return nullptr;
  }
  Node* pending = nullptr;
  Found found;
  std::string path;
  std::unique_ptr<ReadableFile> file;
  // The sub-directories the listing names first, queued together, then
  // the rest: the workers that are free take those up (the walk's work is
  // found only as its directories are listed) while this one reads the
  // files.
  std::size_t others = 0;  // the entries left for the second pass
  for (std::size_t i = begin; i < end && !Cancelled(); ++i) {
    if (node->entries[i].hint != EntryHint::kDirectory) {
      ++others;
      continue;
    }
    CountEntry(node, i, directory, *buffer, path, file, &pending, &found);
  }
  EnqueueAll(node, &found);
  // It ends at the last of them: the slot filled last may finish the Node,
  // which the consumer may then be done with and let go of, entries and
  // all, before this loop would have looked at the rest.
  for (std::size_t i = begin; others > 0 && !Cancelled(); ++i) {
    if (node->entries[i].hint == EntryHint::kDirectory) continue;
    --others;
    CountEntry(node, i, directory, *buffer, path, file, &pending, &found);
  }
  EnqueueAll(node, &found);
  return Cancelled() ? nullptr : pending;
}

void Engine::CountEntry(Node* node, std::size_t index,
                        DirectoryHandle& directory, ReadBuffer& buffer,
                        std::string& path, std::unique_ptr<ReadableFile>& file,
                        Node** pending, Found* found) {
  const DirEntry& entry = node->entries[index];
  Item& item = node->items[index];
  // Everything up to the publish may run out of memory; the slot is this
  // task's until then.
  try {
    JoinPathInto(node->path, entry.name, &path);
    switch (entry.hint) {
      case EntryHint::kRegular:
        // The entry itself is a regular file (no link): no status needed.
        CountRegular(item, entry.name, path, /*status_taken=*/false, directory,
                     buffer, file);
        return;
      case EntryHint::kOther:
        ItemDone(item);
        return;
      case EntryHint::kDirectory:
      case EntryHint::kUnknown:
        break;
    }
    FileStatus status = directory.StatEntry(entry.name, path);
    if (status.type == FileType::kRegular) {
      CountRegular(item, entry.name, path, /*status_taken=*/true, directory,
                   buffer, file);
      return;
    }
    if (status.type == FileType::kDirectory &&
        !OnWalkPath(DirectoryId::Of(status), &node->link, options_.walk_path)) {
      // Another file system below: /proc is for the consumer to walk. The
      // device test costs nothing in the common case.
      const bool serial =
          status.device != node->link.id.device && fs_.DependsOnThread(path);
      const bool too_deep = node->depth + 1 > options_.depth_limit;
      // The first sub-directory of a run is the caller's to go on with
      // (it is the one the consumer needs first); the others wait in the
      // queue for whichever worker is free, with no Node until then. Its
      // slot is filled once it is queued.
      if (!serial && !too_deep && *pending != nullptr) {
        item.kind = ItemKind::kQueuedDir;
        found->dirs[found->count++] =
            FoundDir{index, status.device, status.inode};
        if (found->count == found->batch) {
          EnqueueAll(node, found);
          found->batch = std::min(2 * found->batch, kEntriesPerTask);
        }
        return;
      }
      std::unique_ptr<Node> dir = nodes_.Make(path, node, status);
      dir->index = index;
      item.dir = std::move(dir);
      if (serial || too_deep) {
        item.kind = serial ? ItemKind::kSerialDir : ItemKind::kTooDeep;
      } else {
        item.kind = ItemKind::kDir;
        *pending = item.dir.get();
      }
    }
    ItemDone(item);
  } catch (...) {
    // CountRegular fills the slot itself, whatever happens in it.
    PublishNoMemory(item);
  }
}

}  // namespace walk_internal
}  // namespace zemb
