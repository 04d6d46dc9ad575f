#include "core/parallel_walk.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include "core/count_lf.h"
#include "core/line_counter.h"

// How it works. Each directory is a Node, listed by a task; each of its
// entries gets an Item slot, filled by whichever task counts it, in any
// order. The calling thread (the consumer) reads the slots in walk order,
// waiting for each in turn, and hands the results to the observer; a slot
// for a sub-directory leads it into that directory's Node first. Nodes are
// freed as soon as they are consumed, so memory follows what the workers
// have done ahead of the consumer, not the size of the tree.
//
// Lifetime rule: a task's last touch of a Node is the release store that
// publishes one of its slots (or its listing). The consumer frees a Node
// once it has consumed every slot, so no task may read the Node after its
// final publish; ancestors stay alive while any descendant's task runs,
// because an ancestor is consumed only after all its descendants.

namespace zemb {
namespace {

enum class ItemKind : std::uint8_t { kZero, kFile, kDir, kError };

struct Node;

struct Item {
  std::atomic<int> ready{0};
  ItemKind kind = ItemKind::kZero;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  std::unique_ptr<Node> dir;
  std::unique_ptr<Status> error;
};

enum NodeState : int { kPending = 0, kListed = 1, kFailed = 2 };

struct Node {
  Node(std::string p, const Node* up, const FileStatus& st, bool top)
      : path(std::move(p)),
        parent(up),
        device(st.device),
        inode(st.inode),
        is_top(top) {}

  const std::string path;
  const Node* const parent;
  const std::uint64_t device;
  const std::uint64_t inode;
  const bool is_top;
  std::atomic<int> state{kPending};
  Status failure;
  std::vector<DirEntry> entries;
  std::unique_ptr<Item[]> items;
};

// A large file counted in chunks by several tasks. The last chunk to
// finish fills the item.
struct ChunkedFile {
  Item* item;
  std::string path;
  std::atomic<int> remaining{0};
  std::atomic<std::uint64_t> lf_count{0};
  std::mutex mutex;  // guards the fields below; taken once per chunk
  std::int64_t end_reached = 0;  // the furthest offset any chunk read to
  bool last_byte_is_lf = true;   // of the data that ends at end_reached
  std::int64_t error_offset = -1;
  Status error;
};

// Entries of one directory are counted in runs of this many by one task,
// so a directory of many small files keeps every worker busy while the
// consumer still finds the first entries done first.
constexpr std::size_t kEntriesPerTask = 16;

thread_local std::unique_ptr<ReadBuffer> tl_buffer;
thread_local bool tl_private_table = false;

ReadBuffer& WorkerBuffer() {
  if (!tl_buffer) tl_buffer = std::make_unique<ReadBuffer>();
  return *tl_buffer;
}

// The pid of the process whose task library runs the walk; 0 before first
// use. A forked child has another pid and no workers.
std::atomic<pid_t> walk_pid{0};

// Set once the task library's workers could not be ended after a walk:
// something else in the process uses them too.
std::atomic<bool> library_shared{false};

// Gives every worker that joins the arena a descriptor table of its own,
// holding none of the process's descriptors.
class PrivateDescriptorTables final : public tbb::task_scheduler_observer {
 public:
  explicit PrivateDescriptorTables(tbb::task_arena& arena)
      : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  ~PrivateDescriptorTables() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker || tl_private_table) return;
    tl_private_table = true;
    if (::unshare(CLONE_FILES) == 0) {
      // The copies would keep the process's pipes and sockets open after
      // it closes them; the worker needs none of them.
      ::close_range(0, ~0U, 0);
    }
  }
};

class Engine {
 public:
  Engine(FileSystem& fs, WalkObserver& observer, const WalkOptions& options)
      : fs_(fs), observer_(observer), options_(options) {
    if (library_shared.load()) options_.private_descriptor_tables = false;
  }

  Status Run(const std::string& dir, const FileStatus& status, bool is_top,
             std::optional<std::int64_t>* total);

 private:
  struct Cursor {
    Node* node;
    Item* owner;  // the parent's slot that owns |node|; null for the root
    std::size_t next = 0;
    std::int64_t sum = 0;
  };

  // Worker side.
  // Lists |node| (relative to |parent|, its directory opened on this
  // thread, when given) and counts the first run of its entries; then goes
  // on into the last sub-directory that run found, and so on down, so a
  // chain of directories is walked by one task, each level opened from
  // the one above.
  void ListTask(Node* node, std::unique_ptr<DirectoryHandle> parent);
  // Counts entries [begin, end) of |node| as a task of its own.
  void RunTask(Node* node, std::size_t begin, std::size_t end);
  // Counts entries [begin, end) of |node| through |directory|, its
  // directory opened on this thread. Sub-directories found are spawned,
  // but for the last, which is returned for the caller to walk.
  Node* CountEntries(Node* node, std::size_t begin, std::size_t end,
                     DirectoryHandle& directory);
  void CountEntry(Node* node, std::size_t index, DirectoryHandle& directory,
                  ReadBuffer& buffer, Node** pending);
  void CountRegular(Item& item, const std::string& name, std::string path,
                    bool status_taken, DirectoryHandle& directory,
                    ReadBuffer& buffer);
  void CountChunk(std::shared_ptr<ChunkedFile> file, std::int64_t begin,
                  std::int64_t end);
  void FinishChunked(ChunkedFile& file);
  bool OnWalkPath(const Node* node, const FileStatus& status) const;
  void Publish(std::atomic<int>& flag, int value);
  bool Cancelled() const { return cancel_.load(std::memory_order_relaxed); }

  // Consumer side.
  Status Consume(Node* root, std::optional<std::int64_t>* total);
  // Waits until |flag| is non-zero; fails only with KeyboardInterrupt.
  Status WaitFor(std::atomic<int>& flag);

  FileSystem& fs_;
  WalkObserver& observer_;
  WalkOptions options_;
  tbb::task_group group_;
  // Each on a cache line of its own: every worker reads both all the time,
  // and a line shared with anything written would bounce between cores.
  alignas(64) std::atomic<bool> cancel_{false};
  // The flag the consumer sleeps on, if it sleeps.
  alignas(64) std::atomic<std::atomic<int>*> sleeping_on_{nullptr};
};

void Engine::Publish(std::atomic<int>& flag, int value) {
  // Dekker with WaitFor: either the consumer sees the value, or this sees
  // the consumer asleep on this very flag and wakes it. Nothing shared is
  // written here, so publishing scales with the workers; from the store on
  // the slot's Node may be gone, and only its address is compared.
  flag.store(value, std::memory_order_seq_cst);
  if (sleeping_on_.load(std::memory_order_seq_cst) == &flag) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&flag), FUTEX_WAKE_PRIVATE,
              INT_MAX, nullptr, nullptr, 0);
  }
}

Status Engine::WaitFor(std::atomic<int>& flag) {
  for (int spin = 0; spin < 1000; ++spin) {
    if (flag.load(std::memory_order_acquire) != 0) return Status();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Sleep in short slices so an interrupt is seen within one of them.
  const struct timespec slice = {0, 20 * 1000 * 1000};
  for (;;) {
    sleeping_on_.store(&flag, std::memory_order_seq_cst);
    if (flag.load(std::memory_order_seq_cst) == 0) {
      ::syscall(SYS_futex, reinterpret_cast<int*>(&flag), FUTEX_WAIT_PRIVATE,
                0, &slice, nullptr, 0);
    }
    sleeping_on_.store(nullptr, std::memory_order_relaxed);
    if (flag.load(std::memory_order_acquire) != 0) return Status();
    if (observer_.InterruptRequested()) return Status::Interrupted();
  }
}

bool Engine::OnWalkPath(const Node* node, const FileStatus& status) const {
  for (; node != nullptr; node = node->parent) {
    if (node->inode == status.inode && node->device == status.device) {
      return true;
    }
  }
  return false;
}

void Engine::ListTask(Node* node, std::unique_ptr<DirectoryHandle> parent) {
  while (node != nullptr) {
    if (Cancelled()) return;
    // The directory stays open while this task counts the first run of its
    // entries, so they are looked up by name, and while the next level is
    // opened from it.
    std::unique_ptr<DirectoryHandle> directory;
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
      node->failure = std::move(s);
      Publish(node->state, kFailed);
      return;
    }
    const std::size_t n = node->entries.size();
    node->items = std::make_unique<Item[]>(n);
    // Spawn every run but the first before publishing, so that when the
    // last slot is published no spawn is left that could touch the Node.
    for (std::size_t begin = kEntriesPerTask; begin < n; begin += kEntriesPerTask) {
      std::size_t end = std::min(n, begin + kEntriesPerTask);
      group_.run([this, node, begin, end] { RunTask(node, begin, end); });
    }
    Publish(node->state, kListed);
    Node* next = CountEntries(node, 0, std::min(n, kEntriesPerTask), *directory);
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
  if (!fs_.OpenDirectory(node->path, nullptr, &directory).ok()) {
    // The base class's handle cannot fail: it only remembers |fs_|.
    (void)fs_.FileSystem::OpenDirectory(node->path, nullptr, &directory);
  }
  Node* next = CountEntries(node, begin, end, *directory);
  if (next != nullptr) ListTask(next, std::move(directory));
}

Node* Engine::CountEntries(Node* node, std::size_t begin, std::size_t end,
                           DirectoryHandle& directory) {
  ReadBuffer& buffer = WorkerBuffer();
  Node* pending = nullptr;
  for (std::size_t i = begin; i < end; ++i) {
    if (Cancelled()) return nullptr;
    CountEntry(node, i, directory, buffer, &pending);
  }
  return pending;
}

void Engine::CountEntry(Node* node, std::size_t index,
                        DirectoryHandle& directory, ReadBuffer& buffer,
                        Node** pending) {
  const DirEntry& entry = node->entries[index];
  Item& item = node->items[index];
  std::string path = JoinPath(node->path, entry.name);
  switch (entry.hint) {
    case EntryHint::kRegular:
      // The entry itself is a regular file (no link): no status needed.
      CountRegular(item, entry.name, std::move(path), /*status_taken=*/false,
                   directory, buffer);
      return;
    case EntryHint::kOther:
      Publish(item.ready, 1);
      return;
    case EntryHint::kDirectory:
    case EntryHint::kUnknown:
      break;
  }
  FileStatus status = directory.StatEntry(entry.name, path);
  if (status.type == FileType::kRegular) {
    CountRegular(item, entry.name, std::move(path), /*status_taken=*/true,
                 directory, buffer);
    return;
  }
  if (status.type == FileType::kDirectory && !OnWalkPath(node, status)) {
    item.kind = ItemKind::kDir;
    item.dir = std::make_unique<Node>(std::move(path), node, status, false);
    // The sub-directory found before this one goes to another worker;
    // this one waits for the caller, unless a later one takes its place.
    if (Node* earlier = *pending; earlier != nullptr) {
      group_.run([this, earlier] { ListTask(earlier, nullptr); });
    }
    *pending = item.dir.get();
  }
  Publish(item.ready, 1);
}

void Engine::CountRegular(Item& item, const std::string& name,
                          std::string path, bool status_taken,
                          DirectoryHandle& directory, ReadBuffer& buffer) {
  std::unique_ptr<ReadableFile> file;
  Status s = directory.OpenEntryForRead(name, path, &file);
  if (!s.ok()) {
    // The listing said "regular file" but no status was taken. Take it
    // now: where it cannot be had (the file went after the listing, or the
    // directory may be read but not searched) the file counts 0, as a walk
    // that asks for the status first finds.
    if (!status_taken &&
        directory.StatEntry(name, path).type != FileType::kRegular) {
      Publish(item.ready, 1);
      return;
    }
    item.kind = ItemKind::kError;
    item.error = std::make_unique<Status>(std::move(s));
    Publish(item.ready, 1);
    return;
  }
  LineCounter counter;
  std::int64_t offset = 0;
  FileStatus st;
  Status stat;
  bool have_status = false;
  for (;;) {
    std::size_t got = 0;
    s = file->Read(buffer.data(), buffer.size(), &got);
    if (!s.ok() || got == 0) break;
    counter.Add(buffer.data(), got);
    offset += static_cast<std::int64_t>(got);
    if (Cancelled()) return;
    if (got < buffer.size()) {
      // A short read of a regular file means its end, unless it grows:
      // the size query that is due anyway tells, and saves the read that
      // would find the end.
      stat = file->Stat(&st);
      if (!stat.ok() || st.type != FileType::kRegular || st.size <= offset) {
        have_status = true;
        break;
      }
      continue;
    }
    if (offset == static_cast<std::int64_t>(buffer.size())) {
      // A full first block. A device put in the file's place since the
      // listing stops here, as a pipe does at its first short read: a read
      // of /dev/zero would never end. A large file may be worth sharing
      // among the workers.
      stat = file->Stat(&st);
      if (!stat.ok() || st.type != FileType::kRegular) {
        have_status = true;
        break;
      }
      if (options_.chunk_threshold > 0 && st.size >= options_.chunk_threshold) {
        file.reset();  // it refers to |path|, moved below
        auto chunked = std::make_shared<ChunkedFile>();
        chunked->item = &item;
        chunked->path = std::move(path);
        chunked->lf_count = static_cast<std::uint64_t>(counter.lines()) -
                            (buffer.data()[got - 1] != '\n' ? 1 : 0);
        chunked->end_reached = offset;
        chunked->last_byte_is_lf = buffer.data()[got - 1] == '\n';
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        for (std::int64_t b = offset; b < st.size; b += options_.chunk_bytes) {
          ranges.emplace_back(b, std::min(st.size, b + options_.chunk_bytes));
        }
        if (ranges.empty()) ranges.emplace_back(offset, offset);
        ranges.back().second = -1;  // the last chunk reads to the end
        chunked->remaining = static_cast<int>(ranges.size());
        for (const auto& [b, e] : ranges) {
          group_.run([this, chunked, b = b, e = e] { CountChunk(chunked, b, e); });
        }
        return;
      }
    }
  }
  if (!have_status) stat = file->Stat(&st);
  file.reset();  // closed before the slot is published
  if (stat.ok() && st.type != FileType::kRegular) {
    // A pipe or device put in the file's place after the listing.
    Publish(item.ready, 1);
    return;
  }
  if (!s.ok() || !stat.ok()) {
    item.kind = ItemKind::kError;
    item.error = std::make_unique<Status>(!s.ok() ? std::move(s) : std::move(stat));
  } else {
    item.kind = ItemKind::kFile;
    item.lines = counter.lines();
    item.bytes = st.size;
  }
  Publish(item.ready, 1);
}

void Engine::CountChunk(std::shared_ptr<ChunkedFile> file, std::int64_t begin,
                        std::int64_t end) {
  ReadBuffer& buffer = WorkerBuffer();
  std::uint64_t lf = 0;
  std::int64_t offset = begin;
  char last = '\n';
  Status s;
  if (!Cancelled()) {
    // Each chunk opens the file itself: with private descriptor tables, a
    // descriptor opened on one worker means nothing on another.
    std::unique_ptr<ReadableFile> handle;
    s = fs_.OpenForRead(file->path, &handle);
    if (s.ok()) {
      // The path may lead to a pipe or device by now, whose reads could
      // wait or never end (/dev/zero): such a chunk reads nothing, and the
      // file counts 0 (FinishChunked).
      FileStatus st;
      s = handle->Stat(&st);
      if (s.ok() && st.type != FileType::kRegular) handle.reset();
    }
    while (s.ok() && handle && (end < 0 || offset < end) && !Cancelled()) {
      std::size_t want = buffer.size();
      if (end >= 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(end - offset));
      std::size_t got = 0;
      s = handle->ReadAt(buffer.data(), want, offset, &got);
      if (!s.ok() || got == 0) break;
      lf += CountLf(buffer.data(), got);
      last = buffer.data()[got - 1];
      offset += static_cast<std::int64_t>(got);
    }
  }
  file->lf_count.fetch_add(lf, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    if (!s.ok() && (file->error_offset < 0 || begin < file->error_offset)) {
      file->error_offset = begin;
      file->error = std::move(s);
    }
    if (offset > begin && offset > file->end_reached) {
      file->end_reached = offset;
      file->last_byte_is_lf = last == '\n';
    }
  }
  if (file->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishChunked(*file);
  }
}

void Engine::FinishChunked(ChunkedFile& file) {
  if (Cancelled()) return;
  Item& item = *file.item;
  Status s = std::move(file.error);
  FileStatus st;
  if (s.ok()) {
    std::unique_ptr<ReadableFile> handle;
    s = fs_.OpenForRead(file.path, &handle);
    if (s.ok()) s = handle->Stat(&st);
  }
  if (s.ok() && st.type != FileType::kRegular) {
    // A pipe or device put in the file's place while it was counted.
    Publish(item.ready, 1);
    return;
  }
  if (s.ok()) {
    item.kind = ItemKind::kFile;
    item.lines = static_cast<std::int64_t>(file.lf_count.load()) +
                 (file.last_byte_is_lf ? 0 : 1);
    item.bytes = st.size;
  } else {
    item.kind = ItemKind::kError;
    item.error = std::make_unique<Status>(std::move(s));
  }
  Publish(item.ready, 1);
}

Status Engine::Consume(Node* root, std::optional<std::int64_t>* total) {
  std::vector<Cursor> stack;
  // Waits for |node|'s listing. *entered says whether it was pushed; a
  // sub-directory that vanished before its listing is reported instead.
  auto enter = [&](Node* node, Item* owner, bool* entered) -> Status {
    *entered = false;
    if (Status s = WaitFor(node->state); !s.ok()) return s;
    if (node->state.load(std::memory_order_acquire) == kFailed) {
      if (!node->is_top && node->failure.error_number() == ENOENT) {
        return observer_.OnMissingDirectory(node->path);
      }
      return node->failure;
    }
    stack.push_back(Cursor{node, owner});
    *entered = true;
    return Status();
  };

  bool entered = false;
  if (Status s = enter(root, nullptr, &entered); !s.ok()) return s;
  if (!entered) {
    total->reset();
    return Status();
  }
  for (;;) {
    Cursor& cursor = stack.back();
    if (cursor.next == cursor.node->entries.size()) {
      std::int64_t sum = cursor.sum;
      Item* owner = cursor.owner;
      stack.pop_back();
      if (stack.empty()) {
        *total = sum;
        return Status();
      }
      owner->dir.reset();  // consumed: every task is done with it
      stack.back().sum += sum;
      continue;
    }
    if (observer_.InterruptRequested()) return Status::Interrupted();
    Node* node = cursor.node;
    Item& item = node->items[cursor.next];
    const std::size_t index = cursor.next++;
    if (Status s = WaitFor(item.ready); !s.ok()) return s;
    switch (item.kind) {
      case ItemKind::kZero:
        break;
      case ItemKind::kFile: {
        std::string path = JoinPath(node->path, node->entries[index].name);
        if (Status s = observer_.OnFile(path, item.lines, item.bytes); !s.ok()) {
          return s;
        }
        cursor.sum += item.lines;
        break;
      }
      case ItemKind::kError:
        return *item.error;
      case ItemKind::kDir: {
        // |cursor| may dangle once the stack grows.
        if (Status s = enter(item.dir.get(), &item, &entered); !s.ok()) return s;
        if (!entered) item.dir.reset();
        break;
      }
    }
  }
}

Status Engine::Run(const std::string& dir, const FileStatus& status,
                   bool is_top, std::optional<std::int64_t>* total) {
  auto root = std::make_unique<Node>(dir, nullptr, status, is_top);
  // Taken before anything starts, so that the workers can be ended with
  // the walk (below).
  tbb::task_scheduler_handle handle;
  if (options_.private_descriptor_tables) {
    handle = tbb::task_scheduler_handle(tbb::attach{});
  }
  Status result;
  {
    // Workers are started from this thread, and threads inherit the signal
    // mask of the thread that starts them: with every signal blocked until
    // the first task is out, a SIGINT meant for the caller (to end a wait
    // for input, say) never lands on a worker.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // The consumer only waits; let the workers have every processor.
    tbb::global_control parallelism(
        tbb::global_control::max_allowed_parallelism,
        static_cast<std::size_t>(options_.threads) + 1);
    tbb::task_arena arena(options_.threads, /*reserved_for_masters=*/0);
    std::unique_ptr<PrivateDescriptorTables> tables;
    if (options_.private_descriptor_tables) {
      arena.initialize();
      tables = std::make_unique<PrivateDescriptorTables>(arena);
    }
    Node* top = root.get();
    arena.execute([&] { group_.run([this, top] { ListTask(top, nullptr); }); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    result = Consume(top, total);
    if (!result.ok()) cancel_.store(true);
    arena.execute([&] { group_.wait(); });
  }
  if (handle) {
    // The task library's workers serve every arena of the process. One
    // whose descriptor table is its own must not go on to run someone
    // else's tasks, which may use descriptors opened on other threads; so
    // the workers end with the walk, which succeeds whenever nothing else
    // in the process is using the library at the moment. The next walk
    // starts new ones.
    // When that fails, someone else is using it: later walks keep the
    // shared table.
    if (!tbb::finalize(handle, std::nothrow)) library_shared.store(true);
  }
  return result;
}

}  // namespace

bool ParallelWalkAvailable() {
  pid_t owner = walk_pid.load();
  return owner == 0 || owner == ::getpid();
}

Status ParallelWalk(FileSystem& file_system, WalkObserver& observer,
                    const WalkOptions& options, const std::string& dir,
                    const FileStatus& status, bool is_top,
                    std::optional<std::int64_t>* total) {
  pid_t unset = 0;
  walk_pid.compare_exchange_strong(unset, ::getpid());
  Engine engine(file_system, observer, options);
  return engine.Run(dir, status, is_top, total);
}

}  // namespace zemb
