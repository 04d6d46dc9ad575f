#include "core/parallel_walk.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include "core/count_lf.h"
#include "core/extension_key.h"
#include "core/line_counter.h"

// How it works. Each directory is a Node, listed by a task; each of its
// entries gets an Item slot, filled by whichever task counts it, in any
// order. The task that fills a Node's last slot finishes the Node: for an
// observer that takes subtotals, it sums the files of each run between
// other entries per extension key, so the consumer never looks at a file.
// The calling thread (the consumer) takes the finished Nodes in walk
// order, waiting for each in turn, and hands the results to the observer;
// a slot for a sub-directory leads it into that directory's Node first.
//
// Memory. Nodes are freed as soon as they are consumed, and the workers
// run at most about WalkOptions::max_ahead entries ahead of the consumer:
// beyond that a directory about to be listed is parked instead, and listed
// when the consumer has caught up or reaches it (then by the consumer
// itself). So memory does not grow with the size of the tree.
//
// Lifetime rule: a task's last touch of a Node is the count-down of one of
// its slots (or the publish of its failed listing). The consumer frees a
// Node once it has consumed it, so no task may read the Node after that;
// ancestors stay alive while any descendant's task runs, because an
// ancestor is consumed only after all its descendants.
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
  Node* node = nullptr;  // the directory it is an entry of
  ItemKind kind = ItemKind::kZero;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  std::unique_ptr<Node> dir;
  std::unique_ptr<Status> error;
  std::string path;  // of a kFile, joined, for an observer told each file
  ContentFacts facts;  // of a kFile, with WalkOptions::scanner
};

// The files of a run of entries between two others (or the ends), summed
// per key, and the entry that ends the run (|stop|, the entry count for
// the last run). The consumer hands the rows on in one call and then deals
// with |stop| itself.
struct Segment {
  std::size_t rows_begin = 0;
  std::size_t rows_end = 0;
  std::int64_t lines = 0;
  std::size_t stop = 0;
};

// kDone: listed and every slot filled (and the runs summed). kFailed: the
// listing failed with |failure|.
enum NodeState : int { kPending = 0, kDone = 1, kFailed = 2 };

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
  // Slots not filled yet; the task that takes it to 0 finishes the Node.
  std::atomic<std::size_t> unfilled{0};
  // Filled when the Node is finished, for an observer of subtotals.
  std::vector<KeySubtotal> rows;
  std::vector<Segment> segments;
  // Entries it adds to Engine::ahead_ until it is freed.
  std::int64_t ahead = 0;
  // Where it lies in walk order, with |depth|: its entry's index in its
  // parent.
  std::size_t index = 0;
  // In Engine::queue_, waiting to be listed. Guarded by its mutex.
  bool queued = false;
};

// Whether |a| comes before |b| in the order of a sequential walk. Both must
// be alive, and so must their ancestors (a Node that is not finished keeps
// them alive).
bool Earlier(const Node* a, const Node* b) {
  if (a == b) return false;
  while (a->depth > b->depth) {
    a = a->parent;
    if (a == b) return false;  // |b| is above |a|
  }
  while (b->depth > a->depth) {
    b = b->parent;
    if (a == b) return true;  // |a| is above |b|
  }
  while (a->parent != b->parent) {
    a = a->parent;
    b = b->parent;
  }
  return a->index < b->index;
}

struct WalkOrder {
  bool operator()(const Node* a, const Node* b) const { return Earlier(a, b); }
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

// A directory of up to this many entries is counted by the task that
// lists it, through the descriptor it listed; the entries of a larger one
// are shared among tasks in runs of this many, each of which opens the
// directory again (a descriptor means nothing on another worker), so that
// a directory of many small files keeps every worker busy.
constexpr std::size_t kEntriesPerTask = 256;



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

  // This thread's scanner for this walk, made by |factory|. Throws
  // std::bad_alloc when it cannot be had.
  ContentScanner& Scanner(const ContentScannerFactory& factory) {
    if (tl_scanner_walk == walk_) return *tl_scanner;
    std::unique_ptr<ContentScanner> scanner = factory.NewScanner();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      scanners_.push_back(std::move(scanner));
      tl_scanner = scanners_.back().get();
    }
    tl_scanner_walk = walk_;
    return *tl_scanner;
  }

 private:
  static inline std::atomic<std::uint64_t> next_walk{0};
  static inline thread_local std::uint64_t tl_walk = 0;
  static inline thread_local ReadBuffer* tl_buffer = nullptr;
  static inline thread_local std::uint64_t tl_scanner_walk = 0;
  static inline thread_local ContentScanner* tl_scanner = nullptr;

  const std::uint64_t walk_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<ReadBuffer>> buffers_;
  std::vector<std::unique_ptr<ContentScanner>> scanners_;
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

// How many of |wanted| workers the address space has room for. Under a
// limit on it (ulimit -v) a worker needs its stack and memory the task
// library allocates on the new thread itself, where running out ends the
// process instead of failing a call; so only as many start as fit with
// room to spare, and none when the limit leaves little beyond what the
// process already maps (the walk then runs on the calling thread).
int ThreadsTheAddressSpaceAllows(int wanted) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return wanted;
  }
  // The first field of statm: the pages the process maps now.
  unsigned long long pages = 0;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
    pages = pages * 10 + static_cast<unsigned long long>(*c - '0');
  }
  const unsigned long long mapped =
      pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  // Kept for the calling thread's own walk and the report.
  constexpr unsigned long long kReserve = 64ull << 20;
  // A worker's stack, the 64 MiB of address space the C library reserves
  // for each thread's own heap, and some to spare.
  constexpr unsigned long long kPerWorker =
      kWorkerStack + (64ull << 20) + (8ull << 20);
  if (limit.rlim_cur <= mapped + kReserve) return 0;
  const unsigned long long room = limit.rlim_cur - mapped - kReserve;
  return static_cast<int>(
      std::min<unsigned long long>(static_cast<unsigned long long>(wanted),
                                   room / kPerWorker));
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
      : fs_(fs),
        observer_(observer),
        options_(options),
        failure_(failure),
        subtotals_(observer.TakesSubtotals() && options.scanner == nullptr) {
    if (library_shared.load()) options_.private_descriptor_tables = false;
  }

  // No value when no worker thread could be started. With |resumed|, the
  // walk of the calling thread is taken over at the point it describes
  // (ContinueInParallel), and |dir|, |status| and |is_top| are not used.
  std::optional<Status> Run(const std::string& dir, const FileStatus& status,
                            bool is_top, std::deque<WalkLevel>* resumed,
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
  // A directory met while the walk runs too far ahead is parked instead
  // (unless |may_park| is false), and its task ends.
  // Without |go_on|, the sub-directory it would go on with is queued.
  void ListTask(Node* node, std::unique_ptr<DirectoryHandle> parent,
                bool may_park = true, bool go_on = true);
  // Counts entries [begin, end) of |node| as a task of its own.
  void RunTask(Node* node, std::size_t begin, std::size_t end);
  // Counts entries [begin, end) of |node| through |directory|, its
  // directory opened on this thread. Sub-directories found are spawned,
  // but for the last, which is returned for the caller to walk.
  Node* CountEntries(Node* node, std::size_t begin, std::size_t end,
                     DirectoryHandle& directory);
  // |path| is scratch space for the entry's path, kept from entry to
  // entry so that joining it allocates nothing most of the time.
  void CountEntry(Node* node, std::size_t index, DirectoryHandle& directory,
                  ReadBuffer& buffer, std::string& path, Node** pending);
  // Counts one slot of |item|'s Node as filled; the last one finishes it.
  void ItemDone(Item& item);
  // Sums the runs of files of |node|, all its slots filled, and publishes it.
  void FinishNode(Node* node);
  // Puts the directory |node| in the queue of those to list, which the
  // pullers take from in walk order.
  void Enqueue(Node* node);
  // Takes |node| out of the queue: false when it was not in it.
  bool Dequeue(Node* node);
  void Unlink(Node* node);  // queue_mutex_ held
  // The queued directory that comes first in walk order, unless the walk
  // is too far ahead of the consumer (or none is queued): null then.
  Node* DequeueEarliest();
  // Starts pullers, up to one a worker, while directories are queued and
  // the walk is not too far ahead. |on_consumer|: called by the consumer,
  // not by a task.
  void StartPullers(bool on_consumer);
  // Lists queued directories, the earliest first, while there are any and
  // the walk is not too far ahead.
  void PullTask();
  void CountRegular(Item& item, const std::string& name,
                    const std::string& path, bool status_taken,
                    DirectoryHandle& directory, ReadBuffer& buffer);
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
  // Takes the listing of |node| on the consumer, when it is parked; waits
  // for it to be finished otherwise.
  Status WaitForNode(Node* node);
  // Fills an unpublished slot with a failure, or with kNoMemory when even
  // the failure's copy cannot be had. Allocates nothing else.
  void PublishError(Item& item, Status&& s);
  void PublishNoMemory(Item& item);
  void FailNode(Node* node);
  bool Cancelled() const { return cancel_.load(std::memory_order_relaxed); }
  // On the consumer, which reads files too when it lists a directory
  // itself: whether the observer asks to stop (a file whose reads never
  // end must not keep it from seeing that). Cancels the walk then.
  bool ConsumerInterrupted();

  // Builds the Nodes of the levels of a walk taken over, each with the
  // listing it had and its entries before |next| left empty (consumed
  // already), and the consumer's stack for them. Throws std::bad_alloc.
  std::unique_ptr<Node> TakeOver(std::deque<WalkLevel>& levels,
                                 std::vector<Cursor>* stack);
  // Counts the entries of |node| from |begin| on in tasks (it holds one
  // extra unfilled count, which this drops).
  void CountRest(Node* node, std::size_t begin);

  // Consumer side.
  // From the walked directory |root|, or, with |resumed|, from the levels
  // of a walk taken over.
  Status Consume(Node* root, std::vector<Cursor>* resumed,
                 std::optional<std::int64_t>* total);
  // Waits until |flag| is non-zero; fails only with KeyboardInterrupt.
  Status WaitFor(std::atomic<int>& flag);
  // Frees a consumed Node, and lists what is parked once the walk is no
  // longer far ahead.
  void Release(std::unique_ptr<Node>& slot);
  // A sub-directory on /proc: walked here, on the calling thread.
  Status WalkSerial(const Node& dir, std::optional<std::int64_t>* total);

  FileSystem& fs_;
  WalkObserver& observer_;
  WalkOptions options_;
  WalkFailure* const failure_;
  const bool subtotals_;  // the observer takes subtotals instead of files
  int workers_ = 1;       // worker threads besides the consumer
  tbb::task_arena* arena_ = nullptr;
  // Read after every block a worker reads: kept off the lines below,
  // which the walk writes all the time.
  std::thread::id consumer_;
  bool interrupted_ = false;  // ConsumerInterrupted said so (the consumer's)
  // Entries listed and not yet consumed.
  alignas(64) std::atomic<std::int64_t> ahead_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> pullers_{0};
  // The Node the consumer waits for (only compared, never read through).
  std::atomic<Node*> waiting_for_{nullptr};
  std::mutex queue_mutex_;
  std::set<Node*, WalkOrder> queue_;  // directories to list
  WorkerBuffers buffers_;
  WalkTaskGroup group_;
  FileScratch consumer_scratch_;  // for WalkSerial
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
    try {
      // The files of one run at a time, sorted by key so that equal keys
      // are summed into one row.
      std::vector<std::pair<std::string_view, std::size_t>> run;
      // One allocation each in the common case (a run of files per
      // directory, in a few extensions), instead of a growth per doubling.
      run.reserve(n);
      node->rows.reserve(std::min<std::size_t>(n, 16));
      node->segments.reserve(4);
      Segment segment;
      for (std::size_t i = 0; i <= n; ++i) {
        const Item* item = i < n ? &node->items[i] : nullptr;
        if (item != nullptr && item->kind == ItemKind::kZero) continue;
        if (item != nullptr && item->kind == ItemKind::kFile) {
          run.emplace_back(ExtensionKey(node->entries[i].name), i);
          continue;
        }
        std::sort(run.begin(), run.end());
        for (const auto& [key, index] : run) {
          const Item& file = node->items[index];
          if (node->rows.size() == segment.rows_begin ||
              node->rows.back().key != key) {
            node->rows.push_back(KeySubtotal{key, ExtensionEntry{}});
          }
          ExtensionEntry& entry = node->rows.back().entry;
          ++entry.files;
          entry.lines += file.lines;
          entry.bytes += file.bytes;
          segment.lines += file.lines;
        }
        run.clear();
        segment.rows_end = node->rows.size();
        segment.stop = i;
        node->segments.push_back(segment);
        segment = Segment{node->rows.size(), node->rows.size(), 0, 0};
      }
    } catch (...) {
      FailNode(node);
      return;
    }
  }
  Publish(node->state, kDone);
}

void Engine::Enqueue(Node* node) {
  bool listed_now = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    try {
      queue_.insert(node);
      node->queued = true;
      queued_.fetch_add(1, std::memory_order_seq_cst);
    } catch (...) {
      listed_now = true;
    }
    // Dekker with WaitForNode: either the consumer finds the Node queued,
    // or this finds the consumer waiting for it, and lists it at once. The
    // Node is alive: it is not finished.
    if (!listed_now && waiting_for_.load(std::memory_order_seq_cst) == node) {
      Unlink(node);
      listed_now = true;
    }
  }
  if (listed_now) {
    if (!group_.TryRun([this, node] { ListTask(node, nullptr, false); })) {
      FailNode(node);
    }
    return;
  }
  StartPullers(/*on_consumer=*/false);
}

void Engine::Unlink(Node* node) {
  queue_.erase(node);
  node->queued = false;
  queued_.fetch_sub(1, std::memory_order_relaxed);
}

bool Engine::Dequeue(Node* node) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (!node->queued) return false;
  Unlink(node);
  return true;
}

Node* Engine::DequeueEarliest() {
  if (ahead_.load(std::memory_order_relaxed) > options_.max_ahead) return nullptr;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) return nullptr;
  Node* node = *queue_.begin();
  queue_.erase(queue_.begin());
  node->queued = false;
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return node;
}

void Engine::StartPullers(bool on_consumer) {
  auto start = [this] {
    for (;;) {
      int now = pullers_.load(std::memory_order_relaxed);
      if (now >= workers_ ||
          queued_.load(std::memory_order_relaxed) == 0 ||
          ahead_.load(std::memory_order_relaxed) > options_.max_ahead) {
        return;
      }
      if (!pullers_.compare_exchange_weak(now, now + 1)) continue;
      if (!group_.TryRun([this] { PullTask(); })) {
        pullers_.fetch_sub(1);
        return;  // the running pullers and the consumer go on
      }
    }
  };
  if (!on_consumer) {
    start();
    return;
  }
  // Only a quick look before joining the arena, which costs more.
  if (pullers_.load(std::memory_order_relaxed) >= workers_ ||
      queued_.load(std::memory_order_relaxed) == 0 ||
      ahead_.load(std::memory_order_relaxed) > options_.max_ahead) {
    return;
  }
  // From this thread's slot of the arena, kept for it.
  arena_->execute(start);
}

void Engine::PullTask() {
  for (;;) {
    while (!Cancelled()) {
      Node* node = DequeueEarliest();
      if (node == nullptr) break;
      ListTask(node, nullptr, /*may_park=*/false);
    }
    pullers_.fetch_sub(1, std::memory_order_seq_cst);
    // A directory queued while this one was ending found it still
    // counted: look once more, so none is left without a puller.
    if (Cancelled() || queued_.load(std::memory_order_seq_cst) == 0 ||
        ahead_.load(std::memory_order_relaxed) > options_.max_ahead) {
      return;
    }
    int now = pullers_.load(std::memory_order_relaxed);
    do {
      if (now >= workers_) return;
    } while (!pullers_.compare_exchange_weak(now, now + 1));
  }
}

Status Engine::WaitForNode(Node* node) {
  for (;;) {
    if (node->state.load(std::memory_order_acquire) != kPending) return Status();
    waiting_for_.store(node, std::memory_order_seq_cst);
    if (queued_.load(std::memory_order_seq_cst) == 0) break;
    if (Dequeue(node)) {
      // Nothing else would list it soon: the consumer does, while it
      // would only wait otherwise.
      waiting_for_.store(nullptr, std::memory_order_relaxed);
      arena_->execute([&] { ListTask(node, nullptr, /*may_park=*/false); });
      if (interrupted_) return Status::Interrupted();
      continue;
    }
    // The consumer is a worker too while it waits: it lists the directory
    // due next, one only, so that it is soon back for its own.
    Node* other = DequeueEarliest();
    if (other == nullptr) break;
    arena_->execute([&] {
      ListTask(other, nullptr, /*may_park=*/false, /*go_on=*/false);
    });
    if (interrupted_) {
      waiting_for_.store(nullptr, std::memory_order_relaxed);
      return Status::Interrupted();
    }
  }
  Status s = WaitFor(node->state);
  waiting_for_.store(nullptr, std::memory_order_relaxed);
  return s;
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
    node->ahead = static_cast<std::int64_t>(n);
    ahead_.fetch_add(node->ahead, std::memory_order_relaxed);
    if (n == 0) {
      FinishNode(node);
      node = nullptr;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) node->items[i].node = node;
    // One more than the slots until the runs are out, so that no run can
    // finish (and free) the Node while this task still spawns them.
    node->unfilled.store(n + 1, std::memory_order_relaxed);
    // Runs that cannot be spawned are failed here, before anyone looks.
    for (std::size_t begin = kEntriesPerTask; begin < n; begin += kEntriesPerTask) {
      std::size_t end = std::min(n, begin + kEntriesPerTask);
      if (!group_.TryRun([this, node, begin, end] { RunTask(node, begin, end); })) {
        for (std::size_t i = begin; i < n; ++i) PublishNoMemory(node->items[i]);
        break;
      }
    }
    // The first run is this task's; its last slot is filled after the
    // extra count is dropped here, which therefore never finishes the Node.
    node->unfilled.fetch_sub(1, std::memory_order_acq_rel);
    Node* next = CountEntries(node, 0, std::min(n, kEntriesPerTask), *directory);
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
  std::string path;
  for (std::size_t i = begin; i < end; ++i) {
    if (Cancelled()) return nullptr;
    CountEntry(node, i, directory, *buffer, path, &pending);
  }
  return pending;
}

void Engine::CountEntry(Node* node, std::size_t index,
                        DirectoryHandle& directory, ReadBuffer& buffer,
                        std::string& path, Node** pending) {
  const DirEntry& entry = node->entries[index];
  Item& item = node->items[index];
  // Everything up to the publish may run out of memory; the slot is this
  // task's until then.
  try {
    JoinPathInto(node->path, entry.name, &path);
    switch (entry.hint) {
      case EntryHint::kRegular:
        // The entry itself is a regular file (no link): no status needed.
        CountRegular(item, entry.name, path, /*status_taken=*/false,
                     directory, buffer);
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
                   buffer);
      return;
    }
    if (status.type == FileType::kDirectory &&
        !OnWalkPath(DirectoryId::Of(status), &node->link, options_.walk_path)) {
      // Another file system below: /proc is for the consumer to walk. The
      // device test costs nothing in the common case.
      const bool serial =
          status.device != node->link.id.device && fs_.DependsOnThread(path);
      auto dir = std::make_unique<Node>(path, node, status, false);
      dir->index = index;
      if (serial || dir->depth > options_.depth_limit) {
        item.dir = std::move(dir);
        item.kind = serial ? ItemKind::kSerialDir : ItemKind::kTooDeep;
        ItemDone(item);
        return;
      }
      // The first sub-directory of a run is the caller's to go on with
      // (it is the one the consumer needs first); the others wait in the
      // queue for whichever worker is free.
      item.dir = std::move(dir);
      item.kind = ItemKind::kDir;
      if (*pending == nullptr) {
        *pending = item.dir.get();
      } else {
        Enqueue(item.dir.get());
      }
    }
    ItemDone(item);
  } catch (...) {
    // CountRegular fills the slot itself, whatever happens in it.
    PublishNoMemory(item);
  }
}

void Engine::CountRegular(Item& item, const std::string& name,
                          const std::string& path, bool status_taken,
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
      ItemDone(item);
      return;
    }
    PublishError(item, std::move(s));
    return;
  }
  ContentScanner* scanner = nullptr;
  if (options_.scanner != nullptr) {
    try {
      scanner = &buffers_.Scanner(*options_.scanner);
      scanner->Begin(path);
    } catch (...) {
      PublishNoMemory(item);
      return;
    }
  }
  LineCounter counter;
  std::int64_t offset = 0;
  FileStatus st;
  Status stat;
  bool have_status = false;  // |st| is of the file as it ends
  bool checked = false;      // the file has been looked at after a read
  bool skipped = false;      // the scanner wants no more of it
  for (;;) {
    std::size_t got = 0;
    s = file->Read(buffer.data(), buffer.size(), &got);
    if (!s.ok() || got == 0) break;
    counter.Add(buffer.data(), got);
    offset += static_cast<std::int64_t>(got);
    if (scanner != nullptr && !scanner->Feed(buffer.data(), got)) {
      skipped = true;
      break;
    }
    if (Cancelled() || ConsumerInterrupted()) return;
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
        st.size >= options_.chunk_threshold && scanner == nullptr) {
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
    ItemDone(item);
    return;
  }
  if (!s.ok() || !stat.ok()) {
    PublishError(item, !s.ok() ? std::move(s) : std::move(stat));
    return;
  }
  item.kind = ItemKind::kFile;
  item.lines = counter.lines();
  item.bytes = st.size;
  if (scanner != nullptr) {
    item.facts = scanner->Finish();
    if (skipped || item.facts.skip) {
      item.facts.skip = true;
      item.lines = 0;
    }
  }
  if (!subtotals_) {
    try {
      item.path = path;
    } catch (...) {
      item.kind = ItemKind::kNoMemory;
    }
  }
  ItemDone(item);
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
    ItemDone(item);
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
  if (!subtotals_) {
    try {
      item.path = file.path;
    } catch (...) {
      item.kind = ItemKind::kNoMemory;
    }
  }
  ItemDone(item);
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

void Engine::Release(std::unique_ptr<Node>& slot) {
  ahead_.fetch_sub(slot->ahead, std::memory_order_relaxed);
  slot.reset();
  StartPullers(/*on_consumer=*/true);
}

std::unique_ptr<Node> Engine::TakeOver(std::deque<WalkLevel>& levels,
                                       std::vector<Cursor>* stack) {
  std::unique_ptr<Node> root;
  Node* parent = nullptr;
  Item* owner = nullptr;  // the parent's slot of the level below
  std::int64_t ahead = 0;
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
    node->items = std::make_unique<Item[]>(n);
    for (std::size_t j = 0; j < n; ++j) node->items[j].node = node.get();
    const std::size_t rest = n - level.next;
    node->ahead = static_cast<std::int64_t>(rest);
    ahead += node->ahead;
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
    stack->push_back(Cursor{taken, owner,
                            subtotals_ ? (innermost ? 0u : 1u) : level.next,
                            level.sum});
    parent = taken;
    owner = innermost ? nullptr : &taken->items[level.next - 1];
  }
  ahead_.fetch_add(ahead, std::memory_order_relaxed);
  return root;
}

void Engine::CountRest(Node* node, std::size_t begin) {
  const std::size_t n = node->entries.size();
  for (std::size_t b = begin; b < n; b += kEntriesPerTask) {
    const std::size_t e = std::min(n, b + kEntriesPerTask);
    if (!group_.TryRun([this, node, b, e] { RunTask(node, b, e); })) {
      for (std::size_t i = b; i < n; ++i) PublishNoMemory(node->items[i]);
      break;
    }
  }
  if (node->unfilled.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishNode(node);
  }
}

Status Engine::Consume(Node* root, std::vector<Cursor>* resumed,
                       std::optional<std::int64_t>* total) {
  std::vector<Cursor> stack;
  auto fail = [&](WalkSite site, Status s) {
    failure_->site = site;
    return s;
  };
  // Waits for |node| to be finished and pushes it; one whose listing
  // failed is missing or skipped (OnListingFailure). *entered says which.
  auto enter = [&](Node* node, Item* owner, Entered* entered) -> Status {
    const WalkSite site{node->depth, true};
    if (Status s = WaitForNode(node); !s.ok()) return fail(site, s);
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
  if (resumed != nullptr) {
    // Each level is listed; its Node is finished once the rest of its
    // entries are.
    stack = std::move(*resumed);
    for (const Cursor& level : stack) {
      const WalkSite site{level.node->depth, true};
      if (Status s = WaitForNode(level.node); !s.ok()) return fail(site, s);
      if (level.node->state.load(std::memory_order_acquire) == kFailed) {
        return fail(site, level.node->failure);  // only ever a MemoryError
      }
    }
  } else {
    if (Status s = enter(root, nullptr, &entered); !s.ok()) return s;
    if (entered == Entered::kMissing) {
      total->reset();
      return Status();
    }
    if (entered == Entered::kSkipped) {
      *total = 0;
      return Status();
    }
  }
  for (;;) {
    Cursor& cursor = stack.back();
    Node* node = cursor.node;
    const std::size_t n = node->entries.size();
    // The entry to deal with by itself next, or n at the Node's end.
    std::size_t index = n;
    if (subtotals_) {
      if (cursor.next < node->segments.size()) {
        const Segment& segment = node->segments[cursor.next++];
        if (segment.rows_end > segment.rows_begin) {
          const WalkSite site{node->depth + 1, false};
          SetWalkSite(observer_, site);
          if (Status s = observer_.OnFileSubtotals(
                  &node->rows[segment.rows_begin],
                  segment.rows_end - segment.rows_begin);
              !s.ok()) {
            return fail(site, s);
          }
        }
        cursor.sum += segment.lines;
        if (segment.stop == n) continue;
        index = segment.stop;
      }
    } else if (cursor.next < n) {
      index = cursor.next++;
    }
    if (index == n) {
      std::int64_t sum = cursor.sum;
      Item* owner = cursor.owner;
      stack.pop_back();
      if (stack.empty()) {
        *total = sum;
        return Status();
      }
      Release(owner->dir);  // consumed: every task is done with it
      stack.back().sum += sum;
      continue;
    }
    if (observer_.InterruptRequested()) {
      return fail(WalkSite{node->depth, true}, Status::Interrupted());
    }
    Item& item = node->items[index];
    const WalkSite site{node->depth + 1, false};
    switch (item.kind) {
      case ItemKind::kZero:
        break;
      case ItemKind::kFile:
        SetWalkSite(observer_, site);
        if (Status s = options_.scanner == nullptr
                           ? observer_.OnFile(item.path, item.lines, item.bytes)
                           : observer_.OnScannedFile(item.path, item.lines,
                                                     item.bytes, item.facts);
            !s.ok()) {
          return fail(site, s);
        }
        cursor.sum += item.lines;
        break;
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
        Release(item.dir);
        break;
      }
      case ItemKind::kDir: {
        // |cursor| may dangle once the stack grows.
        if (Status s = enter(item.dir.get(), &item, &entered); !s.ok()) return s;
        if (entered != Entered::kPushed) Release(item.dir);
        break;
      }
    }
  }
}

std::optional<Status> Engine::Run(const std::string& dir,
                                  const FileStatus& status, bool is_top,
                                  std::deque<WalkLevel>* resumed,
                                  std::optional<std::int64_t>* total) {
  // On a single processor the workers would only take turns with each
  // other, and the task library cannot end its workers there: finalize
  // waits for them forever. The walk runs on the calling thread instead.
  if (AvailableProcessors() < 2) return std::nullopt;
  if (resumed == nullptr && options_.depth_limit < 0) {
    return DepthLimitReached(dir, WalkSite{0, true}, failure_);
  }
  // The calling thread lists and counts too while it waits, so it is one
  // of the threads asked for.
  const int threads = StartableThreads(
      ThreadsTheAddressSpaceAllows(std::max(1, options_.threads - 1)),
      kWorkerStack);
  if (threads == 0) return std::nullopt;
  workers_ = threads;
  consumer_ = std::this_thread::get_id();
  std::unique_ptr<Node> root;
  std::vector<Cursor> resumed_stack;
  try {
    root = resumed != nullptr
               ? TakeOver(*resumed, &resumed_stack)
               : std::make_unique<Node>(dir, nullptr, status, is_top);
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
      // A slot is kept for the calling thread, which spawns parked
      // directories and lists those it waits for itself.
      tbb::task_arena arena(threads + 1, /*reserved_for_masters=*/1);
      arena_ = &arena;
      std::unique_ptr<PrivateDescriptorTables> tables;
      if (options_.private_descriptor_tables) {
        arena.initialize();
        tables = std::make_unique<PrivateDescriptorTables>(arena);
      }
      Node* top = root.get();
      bool spawned = false;
      arena.execute([&] {
        if (resumed != nullptr) {
          // The rest of each level is spawned, or failed where it cannot be.
          for (std::size_t i = 0; i < resumed_stack.size(); ++i) {
            CountRest(resumed_stack[i].node, (*resumed)[i].next);
          }
          spawned = true;
        } else {
          spawned = group_.TryRun([this, top] { ListTask(top, nullptr); });
        }
      });
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (!spawned) {
        result = Status::MemoryError();
      } else {
        try {
          result = Consume(top, resumed != nullptr ? &resumed_stack : nullptr,
                           total);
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
  return engine.Run(dir, status, is_top, nullptr, total);
}

std::optional<Status> ContinueInParallel(FileSystem& file_system,
                                         WalkObserver& observer,
                                         const WalkOptions& options,
                                         std::deque<WalkLevel>* levels,
                                         std::optional<std::int64_t>* total,
                                         WalkFailure* failure) {
  if (!ParallelWalkAvailable()) return std::nullopt;
  pid_t unset = 0;
  walk_pid.compare_exchange_strong(unset, ::getpid());
  Engine engine(file_system, observer, options, failure);
  return engine.Run(std::string(), FileStatus(), false, levels, total);
}

}  // namespace zemb
