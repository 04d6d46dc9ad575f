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
//
// Failure rule: every slot a task owns is filled, whatever happens in it.
// Nothing in a task throws but the allocator; a task that runs out of
// memory fills what it owns with kNoMemory (which itself allocates
// nothing), and a task that cannot be spawned has its slots filled by the
// would-be spawner. So the consumer never waits for a slot nobody fills.
//
// Threads. The task library's workers are started lazily, some by other
// workers, and a start that fails throws where it cannot be caught (on a
// worker) and ends the process. So before each walk the threads it will
// need are started and ended once (StartableThreads), with the stack the
// library will give its workers, and the walk asks for no more than could
// be: none means the walk runs on the calling thread.
namespace zemb {
namespace {

// kSerialDir: a sub-directory whose meaning depends on the thread that
// resolves it (/proc), walked by the consumer itself. kNoMemory: counting
// the entry ran out of memory.
// kTooDeep: a sub-directory deeper than the depth limit, left unlisted.
enum class ItemKind : std::uint8_t {
  kZero,
  kFile,
  kDir,
  kSerialDir,
  kTooDeep,
  kError,
  kNoMemory
};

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
        link{DirectoryId::Of(st), up != nullptr ? &up->link : nullptr},
        depth(up != nullptr ? up->depth + 1 : 0),
        is_top(top) {}

  const std::string path;
  const Node* const parent;
  const WalkPathLink link;
  const int depth;  // below the walked directory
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

// Each worker's read buffer belongs to the walk that made it, which frees
// them all when it ends. A thread remembers only a plain pointer and the
// number of the walk it belongs to: a thread_local with a destructor would
// have the C library register that destructor at first use, and when that
// registration finds no memory, the C library ends the process.
class WorkerBuffers {
 public:
  WorkerBuffers() : walk_(next_walk.fetch_add(1) + 1) {}
  WorkerBuffers(const WorkerBuffers&) = delete;
  WorkerBuffers& operator=(const WorkerBuffers&) = delete;

  // This thread's buffer for this walk. Throws std::bad_alloc when it
  // cannot be had.
  ReadBuffer& Get() {
    if (tl_walk == walk_) return *tl_buffer;
    auto buffer = std::make_unique<ReadBuffer>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffers_.push_back(std::move(buffer));
      tl_buffer = buffers_.back().get();
    }
    tl_walk = walk_;
    return *tl_buffer;
  }

 private:
  static inline std::atomic<std::uint64_t> next_walk{0};
  static inline thread_local std::uint64_t tl_walk = 0;
  static inline thread_local ReadBuffer* tl_buffer = nullptr;

  const std::uint64_t walk_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<ReadBuffer>> buffers_;
};

// The pid of the process that ran the walk first; 0 before first use.
std::atomic<pid_t> walk_pid{0};

// The stack of a worker thread. Tasks use little (no recursion, blocks on
// the heap); the task library's frames above them less. Kept small since
// under an address-space limit the stacks decide how many workers fit.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kWorkerStack = 8 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kWorkerStack = 8 << 20;
#else
constexpr std::size_t kWorkerStack = 2 << 20;
#endif
#else
constexpr std::size_t kWorkerStack = 2 << 20;
#endif

// Set once the task library's workers could not be ended after a walk:
// something else in the process uses them too.
std::atomic<bool> library_shared{false};

thread_local bool tl_private_table = false;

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

void* DoNothing(void*) { return nullptr; }

// How many of |wanted| threads with a stack of |stack| bytes can run at
// once now: starts them (all signals blocked, as the workers will be) and
// ends them again.
int StartableThreads(int wanted, std::size_t stack) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return 0;
  (void)::pthread_attr_setstacksize(&attr, stack);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  constexpr int kMax = 1024;
  pthread_t threads[kMax];
  int started = 0;
  while (started < std::min(wanted, kMax) &&
         ::pthread_create(&threads[started], &attr, DoNothing, nullptr) == 0) {
    ++started;
  }
  for (int i = 0; i < started; ++i) ::pthread_join(threads[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  return started;
}

void FutexWake(std::atomic<int>& flag) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&flag), FUTEX_WAKE_PRIVATE,
            INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(std::atomic<int>& flag, int value,
               const struct timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&flag), FUTEX_WAIT_PRIVATE,
            value, timeout, nullptr, 0);
}

// tbb::task_group::run counts a task as pending before it allocates it:
// should that allocation (or the growth of the spawning thread's task
// pool) fail, the count would stay up and wait() never return. TryRun
// takes the count back down then.
class WalkTaskGroup final : public tbb::task_group {
 public:
  // True when |f| was spawned.
  template <typename F>
  bool TryRun(F&& f) noexcept {
    try {
      run(std::forward<F>(f));
      return true;
    } catch (const std::bad_alloc&) {
      m_wait_ctx.release();
      return false;
    } catch (...) {
      // Thrown after the task was queued, when waking workers failed: it
      // is in the pool and will run.
      return true;
    }
  }
};

class Engine {
 public:
  Engine(FileSystem& fs, WalkObserver& observer, const WalkOptions& options,
         WalkFailure* failure)
      : fs_(fs), observer_(observer), options_(options), failure_(failure) {
    if (library_shared.load()) options_.private_descriptor_tables = false;
  }

  // No value when no worker thread could be started.
  std::optional<Status> Run(const std::string& dir, const FileStatus& status,
                            bool is_top, std::optional<std::int64_t>* total);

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
  // Shares the rest of a large file among chunk tasks, which then own
  // |item|. False (nothing started) when memory runs short: the caller
  // reads on alone.
  bool StartChunks(Item& item, const std::string& path,
                   const LineCounter& counter, std::int64_t offset,
                   std::int64_t size, bool last_is_lf);
  void CountChunk(std::shared_ptr<ChunkedFile> file, std::int64_t begin,
                  std::int64_t end);
  // Records the end of one chunk's work; the last one fills the item.
  void ChunkDone(ChunkedFile& file, std::int64_t begin, std::int64_t offset,
                 char last, std::uint64_t lf, Status s);
  void FinishChunked(ChunkedFile& file);
  void Publish(std::atomic<int>& flag, int value);
  // Fills an unpublished slot with a failure, or with kNoMemory when even
  // the failure's copy cannot be had. Allocates nothing else.
  void PublishError(Item& item, Status&& s);
  void PublishNoMemory(Item& item);
  void FailNode(Node* node);
  bool Cancelled() const { return cancel_.load(std::memory_order_relaxed); }

  // Consumer side.
  Status Consume(Node* root, std::optional<std::int64_t>* total);
  // Waits until |flag| is non-zero; fails only with KeyboardInterrupt.
  Status WaitFor(std::atomic<int>& flag);
  // A sub-directory on /proc: walked here, on the calling thread.
  Status WalkSerial(const Node& dir, std::optional<std::int64_t>* total);

  FileSystem& fs_;
  WalkObserver& observer_;
  WalkOptions options_;
  WalkFailure* const failure_;
  WorkerBuffers buffers_;
  WalkTaskGroup group_;
  std::unique_ptr<ReadBuffer> consumer_buffer_;  // for WalkSerial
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
  if (sleeping_on_.load(std::memory_order_seq_cst) == &flag) FutexWake(flag);
}

void Engine::PublishNoMemory(Item& item) {
  item.kind = ItemKind::kNoMemory;
  Publish(item.ready, 1);
}

void Engine::PublishError(Item& item, Status&& s) {
  try {
    item.error = std::make_unique<Status>(std::move(s));
    item.kind = ItemKind::kError;
  } catch (...) {
    item.kind = ItemKind::kNoMemory;
  }
  Publish(item.ready, 1);
}

void Engine::FailNode(Node* node) {
  node->failure = Status::MemoryError();  // allocates nothing
  Publish(node->state, kFailed);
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
    if (flag.load(std::memory_order_seq_cst) == 0) FutexWait(flag, 0, &slice);
    sleeping_on_.store(nullptr, std::memory_order_relaxed);
    if (flag.load(std::memory_order_acquire) != 0) return Status();
    if (observer_.InterruptRequested()) return Status::Interrupted();
  }
}

void Engine::ListTask(Node* node, std::unique_ptr<DirectoryHandle> parent) {
  while (node != nullptr) {
    if (Cancelled()) return;
    // The directory stays open while this task counts the first run of its
    // entries, so they are looked up by name, and while the next level is
    // opened from it.
    std::unique_ptr<DirectoryHandle> directory;
    std::size_t n = 0;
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
        node->failure = std::move(s);
        Publish(node->state, kFailed);
        return;
      }
      n = node->entries.size();
      node->items = std::make_unique<Item[]>(n);
    } catch (...) {
      FailNode(node);
      return;
    }
    // Spawn every run but the first before publishing, so that when the
    // last slot is published no spawn is left that could touch the Node.
    // Runs that cannot be spawned are failed here, before anyone looks.
    for (std::size_t begin = kEntriesPerTask; begin < n; begin += kEntriesPerTask) {
      std::size_t end = std::min(n, begin + kEntriesPerTask);
      if (!group_.TryRun([this, node, begin, end] { RunTask(node, begin, end); })) {
        for (std::size_t i = begin; i < n; ++i) PublishNoMemory(node->items[i]);
        break;
      }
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
  for (std::size_t i = begin; i < end; ++i) {
    if (Cancelled()) return nullptr;
    CountEntry(node, i, directory, *buffer, &pending);
  }
  return pending;
}

void Engine::CountEntry(Node* node, std::size_t index,
                        DirectoryHandle& directory, ReadBuffer& buffer,
                        Node** pending) {
  const DirEntry& entry = node->entries[index];
  Item& item = node->items[index];
  // Everything up to the publish may run out of memory; the slot is this
  // task's until then.
  try {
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
    if (status.type == FileType::kDirectory &&
        !OnWalkPath(DirectoryId::Of(status), &node->link, options_.walk_path)) {
      // Another file system below: /proc is for the consumer to walk. The
      // device test costs nothing in the common case.
      const bool serial =
          status.device != node->link.id.device && fs_.DependsOnThread(path);
      auto dir = std::make_unique<Node>(std::move(path), node, status, false);
      if (serial || dir->depth > options_.depth_limit) {
        item.dir = std::move(dir);
        item.kind = serial ? ItemKind::kSerialDir : ItemKind::kTooDeep;
        Publish(item.ready, 1);
        return;
      }
      // The sub-directory found before this one goes to another worker;
      // this one waits for the caller, unless a later one takes its place.
      if (Node* earlier = *pending; earlier != nullptr) {
        if (!group_.TryRun([this, earlier] { ListTask(earlier, nullptr); })) {
          FailNode(earlier);
        }
        *pending = nullptr;
      }
      item.dir = std::move(dir);
      item.kind = ItemKind::kDir;
      *pending = item.dir.get();
    }
    Publish(item.ready, 1);
  } catch (...) {
    // CountRegular fills the slot itself, whatever happens in it.
    PublishNoMemory(item);
  }
}

void Engine::CountRegular(Item& item, const std::string& name,
                          std::string path, bool status_taken,
                          DirectoryHandle& directory, ReadBuffer& buffer) {
  std::unique_ptr<ReadableFile> file;
  Status s;
  try {
    s = directory.OpenEntryForRead(name, path, &file);
  } catch (...) {
    PublishNoMemory(item);
    return;
  }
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
    PublishError(item, std::move(s));
    return;
  }
  LineCounter counter;
  std::int64_t offset = 0;
  FileStatus st;
  Status stat;
  bool have_status = false;  // |st| is of the file as it ends
  bool checked = false;      // the file has been looked at after a read
  for (;;) {
    std::size_t got = 0;
    s = file->Read(buffer.data(), buffer.size(), &got);
    if (!s.ok() || got == 0) break;
    counter.Add(buffer.data(), got);
    offset += static_cast<std::int64_t>(got);
    if (Cancelled()) return;
    const bool short_read = got < buffer.size();
    // Where a short read cannot end the file, only a read of 0 will.
    if (checked && (!short_read || !st.short_read_is_end)) continue;
    // After the first block, and after a short one: the size query that is
    // due anyway. A device put in the file's place since the listing stops
    // here, as a pipe does: a read of /dev/zero would never end.
    stat = file->Stat(&st);
    if (!stat.ok() || st.type != FileType::kRegular) {
      have_status = true;
      break;
    }
    // A short read ends the file only where the file system says so and
    // the size agrees; anywhere else (/proc, whose files say 0 bytes and
    // hand out a page a read) the file ends at the read that returns 0.
    if (short_read && st.short_read_is_end && st.size <= offset) {
      have_status = true;
      break;
    }
    if (!checked && !short_read && options_.chunk_threshold > 0 &&
        st.size >= options_.chunk_threshold) {
      // A full first block of a large file: it is shared among the workers.
      if (StartChunks(item, path, counter, offset, st.size,
                      buffer.data()[got - 1] == '\n')) {
        return;
      }
    }
    checked = true;
  }
  if (!have_status) stat = file->Stat(&st);
  file.reset();  // closed before the slot is published
  if (stat.ok() && st.type != FileType::kRegular) {
    // A pipe or device put in the file's place after the listing.
    Publish(item.ready, 1);
    return;
  }
  if (!s.ok() || !stat.ok()) {
    PublishError(item, !s.ok() ? std::move(s) : std::move(stat));
    return;
  }
  item.kind = ItemKind::kFile;
  item.lines = counter.lines();
  item.bytes = st.size;
  Publish(item.ready, 1);
}

bool Engine::StartChunks(Item& item, const std::string& path,
                         const LineCounter& counter, std::int64_t offset,
                         std::int64_t size, bool last_is_lf) {
  std::shared_ptr<ChunkedFile> chunked;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  try {
    chunked = std::make_shared<ChunkedFile>();
    chunked->path = path;
    for (std::int64_t b = offset; b < size; b += options_.chunk_bytes) {
      ranges.emplace_back(b, std::min(size, b + options_.chunk_bytes));
    }
  } catch (...) {
    return false;  // read on alone
  }
  chunked->item = &item;
  chunked->lf_count =
      static_cast<std::uint64_t>(counter.lines()) - (last_is_lf ? 0 : 1);
  chunked->end_reached = offset;
  chunked->last_byte_is_lf = last_is_lf;
  if (ranges.empty()) ranges.emplace_back(offset, offset);
  ranges.back().second = -1;  // the last chunk reads to the end
  chunked->remaining = static_cast<int>(ranges.size());
  // From here on the chunks own the item: one that cannot be spawned is
  // done at once, with the failure.
  for (const auto& [b, e] : ranges) {
    if (!group_.TryRun([this, chunked, b = b, e = e] { CountChunk(chunked, b, e); })) {
      ChunkDone(*chunked, b, b, '\n', 0, Status::MemoryError());
    }
  }
  return true;
}

void Engine::CountChunk(std::shared_ptr<ChunkedFile> file, std::int64_t begin,
                        std::int64_t end) {
  std::uint64_t lf = 0;
  std::int64_t offset = begin;
  char last = '\n';
  Status s;
  if (!Cancelled()) {
    try {
      ReadBuffer& buffer = buffers_.Get();
      // Each chunk opens the file itself: with private descriptor tables, a
      // descriptor opened on one worker means nothing on another.
      std::unique_ptr<ReadableFile> handle;
      s = fs_.OpenForRead(file->path, &handle);
      if (s.ok()) {
        // The path may lead to a pipe or device by now, whose reads could
        // wait or never end (/dev/zero): such a chunk reads nothing, and
        // the file counts 0 (FinishChunked).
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
    } catch (...) {
      s = Status::MemoryError();
    }
  }
  ChunkDone(*file, begin, offset, last, lf, std::move(s));
}

void Engine::ChunkDone(ChunkedFile& file, std::int64_t begin,
                       std::int64_t offset, char last, std::uint64_t lf,
                       Status s) {
  file.lf_count.fetch_add(lf, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(file.mutex);
    if (!s.ok() && (file.error_offset < 0 || begin < file.error_offset)) {
      file.error_offset = begin;
      file.error = std::move(s);
    }
    if (offset > begin && offset > file.end_reached) {
      file.end_reached = offset;
      file.last_byte_is_lf = last == '\n';
    }
  }
  if (file.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishChunked(file);
  }
}

void Engine::FinishChunked(ChunkedFile& file) {
  if (Cancelled()) return;
  Item& item = *file.item;
  Status s = std::move(file.error);
  FileStatus st;
  if (s.ok()) {
    try {
      std::unique_ptr<ReadableFile> handle;
      s = fs_.OpenForRead(file.path, &handle);
      if (s.ok()) s = handle->Stat(&st);
    } catch (...) {
      s = Status::MemoryError();
    }
  }
  if (s.ok() && st.type != FileType::kRegular) {
    // A pipe or device put in the file's place while it was counted.
    Publish(item.ready, 1);
    return;
  }
  if (!s.ok()) {
    PublishError(item, std::move(s));
    return;
  }
  item.kind = ItemKind::kFile;
  item.lines = static_cast<std::int64_t>(file.lf_count.load()) +
               (file.last_byte_is_lf ? 0 : 1);
  item.bytes = st.size;
  Publish(item.ready, 1);
}

Status Engine::WalkSerial(const Node& dir, std::optional<std::int64_t>* total) {
  FileStatus status;
  status.type = FileType::kDirectory;
  status.device = dir.link.id.device;
  status.inode = dir.link.id.inode;
  return SequentialWalk(fs_, observer_, &consumer_buffer_, options_, dir.path,
                        status, /*is_top=*/false,
                        WalkBelow{dir.link.up, dir.depth}, total, failure_);
}

Status Engine::Consume(Node* root, std::optional<std::int64_t>* total) {
  std::vector<Cursor> stack;
  auto fail = [&](WalkSite site, Status s) {
    failure_->site = site;
    return s;
  };
  // Waits for |node|'s listing and pushes it; one that failed is missing
  // or skipped (OnListingFailure). *entered says which.
  auto enter = [&](Node* node, Item* owner, Entered* entered) -> Status {
    const WalkSite site{node->depth, true};
    if (Status s = WaitFor(node->state); !s.ok()) return fail(site, s);
    if (node->state.load(std::memory_order_acquire) == kFailed) {
      return fail(site,
                  OnListingFailure(observer_, node->path, site, node->failure,
                                   node->is_top, options_.keep_going, entered));
    }
    stack.push_back(Cursor{node, owner});
    *entered = Entered::kPushed;
    return Status();
  };

  Entered entered = Entered::kPushed;
  if (Status s = enter(root, nullptr, &entered); !s.ok()) return s;
  if (entered == Entered::kMissing) {
    total->reset();
    return Status();
  }
  if (entered == Entered::kSkipped) {
    *total = 0;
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
    Node* node = cursor.node;
    if (observer_.InterruptRequested()) {
      return fail(WalkSite{node->depth, true}, Status::Interrupted());
    }
    Item& item = node->items[cursor.next];
    const std::size_t index = cursor.next++;
    const WalkSite site{node->depth + 1, false};
    if (Status s = WaitFor(item.ready); !s.ok()) return fail(site, s);
    switch (item.kind) {
      case ItemKind::kZero:
        break;
      case ItemKind::kFile: {
        std::string path = JoinPath(node->path, node->entries[index].name);
        SetWalkSite(observer_, site);
        if (Status s = observer_.OnFile(path, item.lines, item.bytes); !s.ok()) {
          return fail(site, s);
        }
        cursor.sum += item.lines;
        break;
      }
      case ItemKind::kError:
        if (options_.keep_going && SkippableFailure(*item.error)) {
          std::string path = JoinPath(node->path, node->entries[index].name);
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
        item.dir.reset();
        break;
      }
      case ItemKind::kDir: {
        // |cursor| may dangle once the stack grows.
        if (Status s = enter(item.dir.get(), &item, &entered); !s.ok()) return s;
        if (entered != Entered::kPushed) item.dir.reset();
        break;
      }
    }
  }
}

std::optional<Status> Engine::Run(const std::string& dir,
                                  const FileStatus& status, bool is_top,
                                  std::optional<std::int64_t>* total) {
  // On a single processor the workers would only take turns with each
  // other, and the task library cannot end its workers there: finalize
  // waits for them forever. The walk runs on the calling thread instead.
  if (AvailableProcessors() < 2) return std::nullopt;
  if (options_.depth_limit < 0) {
    return DepthLimitReached(dir, WalkSite{0, true}, failure_);
  }
  const int threads = StartableThreads(options_.threads, kWorkerStack);
  if (threads == 0) return std::nullopt;
  std::unique_ptr<Node> root;
  try {
    root = std::make_unique<Node>(dir, nullptr, status, is_top);
  } catch (...) {
    return Status::MemoryError();
  }
  Status result;
  try {
    // Taken before anything starts, so that the workers can be ended with
    // the walk (below).
    tbb::task_scheduler_handle handle;
    if (options_.private_descriptor_tables) {
      handle = tbb::task_scheduler_handle(tbb::attach{});
    }
    {
      // Workers are started from this thread, and threads inherit the
      // signal mask of the thread that starts them: with every signal
      // blocked until the first task is out, a SIGINT meant for the caller
      // (to end a wait for input, say) never lands on a worker.
      sigset_t all;
      sigset_t old;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &old);
      struct RestoreMask {
        sigset_t* old;
        ~RestoreMask() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
      } restore{&old};
      // The consumer only waits; let the workers have every processor.
      tbb::global_control parallelism(
          tbb::global_control::max_allowed_parallelism,
          static_cast<std::size_t>(threads) + 1);
      tbb::global_control stack(tbb::global_control::thread_stack_size,
                                kWorkerStack);
      tbb::task_arena arena(threads, /*reserved_for_masters=*/0);
      std::unique_ptr<PrivateDescriptorTables> tables;
      if (options_.private_descriptor_tables) {
        arena.initialize();
        tables = std::make_unique<PrivateDescriptorTables>(arena);
      }
      Node* top = root.get();
      bool spawned = false;
      arena.execute([&] {
        spawned = group_.TryRun([this, top] { ListTask(top, nullptr); });
      });
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (!spawned) {
        result = Status::MemoryError();
      } else {
        try {
          result = Consume(top, total);
        } catch (...) {
          result = Status::MemoryError();
        }
      }
      if (!result.ok()) cancel_.store(true);
      // Tasks never throw: this only waits for them.
      arena.execute([&] { group_.wait(); });
    }
    if (handle) {
      // The task library's workers serve every arena of the process. One
      // whose descriptor table is its own must not go on to run someone
      // else's tasks, which may use descriptors opened on other threads;
      // so the workers end with the walk, which succeeds whenever nothing
      // else in the process is using the library at the moment. The next
      // walk starts new ones.
      // When that fails, someone else is using it: later walks keep the
      // shared table.
      if (!tbb::finalize(handle, std::nothrow)) library_shared.store(true);
    }
  } catch (...) {
    // Memory for the task library's own arena or scheduler ran out before
    // any task was out (the library throws std::bad_alloc).
    return Status::MemoryError();
  }
  return result;
}

}  // namespace

bool ParallelWalkAvailable() {
  pid_t owner = walk_pid.load();
  return owner == 0 || owner == ::getpid();
}

std::optional<Status> ParallelWalk(
    FileSystem& file_system, WalkObserver& observer, const WalkOptions& options,
    const std::string& dir, const FileStatus& status, bool is_top,
    std::optional<std::int64_t>* total, WalkFailure* failure) {
  pid_t unset = 0;
  walk_pid.compare_exchange_strong(unset, ::getpid());
  Engine engine(file_system, observer, options, failure);
  return engine.Run(dir, status, is_top, total);
}

}  // namespace zemb
