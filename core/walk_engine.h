// The parallel walk's engine: its directory Nodes and their slots, and
// the Engine that lists, counts and hands them back in walk order.
// Internal to core/'s parallel walk, whose parts each define some of
// the Engine's functions: walk_schedule.cc (the listing and counting
// tasks, run-ahead, parking), walk_queueing.cc (the queue of directories
// to list, and making their Nodes), walk_files.cc (files and the chunks
// of big ones), walk_consumer.cc (the ordered consumer), walk_handover.cc
// (taking over a sequential start) and parallel_walk.cc (start and end).
//
#ifndef ZEMB_CORE_WALK_ENGINE_H_
#define ZEMB_CORE_WALK_ENGINE_H_

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/count_lf.h"
#include "core/extension_key.h"
#include "core/line_counter.h"
#include "core/parallel_walk.h"
#include "core/walk_nodes.h"
#include "core/walk_workers.h"
#include "system/threads.h"

// How it works. Each directory is a Node, listed by a task; each of its
// entries gets an Item slot, filled by whichever task counts it, in any
// order. The task that fills a Node's last slot finishes the Node: for an
// observer that takes subtotals, it sums the files of each run between
// other entries per extension key, so the consumer never looks at a file.
// The calling thread (the consumer) takes the finished Nodes in walk
// order, waiting for each in turn, and hands the results to the observer;
// a slot for a sub-directory leads it into that directory's Node first.
//
// Memory. Nodes are let go (to the NodePool) as soon as they are
// consumed, and the workers run at most about WalkOptions::max_ahead
// entries ahead of the consumer (not counting the Nodes it is in, which
// it holds anyway): beyond that a directory about to be
// listed is parked instead, and listed when the consumer has caught up or
// waits for it. So memory does not grow with the size of the tree. A
// sub-directory waiting in the queue has no Node yet (QueuedDir): whoever
// takes it makes one, so a wide directory near the top, whose
// sub-directories wait for most of the walk, costs a queue entry each.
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
// Threads. The walk's own (WalkWorkers): the calling thread lists the
// walked directory itself, and a worker starts only when a task or a
// directory is queued that no thread can take at once, so a walk of a few
// files starts none. Idle workers take the queued directories, the
// earliest first. The calling thread runs queued tasks and lists queued
// directories whenever it waits, so the walk finishes on it alone when no
// worker could be started.
namespace zemb {
namespace walk_internal {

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

  // The walk has at most |threads| threads: their buffers are parts of
  // one block, had at the first Get, and freed at once at the end (each
  // block freed on its own is unmapped on its own, in turn, as the walk's
  // report waits).
  void Reserve(int threads) { shared_ = static_cast<std::size_t>(threads); }

  // This thread's buffer for this walk. Throws std::bad_alloc when it
  // cannot be had.
  ReadBuffer& Get() {
    if (tl_walk == walk_) return *tl_buffer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffers_.push_back(Part());
      tl_buffer = buffers_.back().get();
    }
    tl_walk = walk_;
    return *tl_buffer;
  }

  // This thread's room kept from the directories it finished, for this
  // walk. Throws std::bad_alloc when it cannot be had.
  ListingRoom& Room() {
    if (tl_room_walk == walk_) return *tl_room;
    auto room = std::make_unique<ListingRoom>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rooms_.push_back(std::move(room));
      tl_room = rooms_.back().get();
    }
    tl_room_walk = walk_;
    return *tl_room;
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
  static inline thread_local std::uint64_t tl_room_walk = 0;
  static inline thread_local ListingRoom* tl_room = nullptr;

  // A part of the shared block when one is left (and the block can be
  // had), else a buffer of its own. mutex_ held; throws std::bad_alloc.
  std::unique_ptr<ReadBuffer> Part() {
    constexpr std::size_t kSize = ReadBuffer::kDefaultSize;  // 32 B aligned
    if (block_ == nullptr && shared_ > 0) {
      block_.reset(static_cast<char*>(std::aligned_alloc(32, shared_ * kSize)));
      if (block_ == nullptr) shared_ = 0;  // each on its own, then
    }
    if (used_ < shared_) {
      return std::make_unique<ReadBuffer>(
          ReadBuffer::Over(block_.get() + kSize * used_++, kSize));
    }
    return std::make_unique<ReadBuffer>();
  }
  struct FreeBlock {
    void operator()(char* p) const { std::free(p); }
  };

  const std::uint64_t walk_;
  std::mutex mutex_;
  // Declared first, freed last: after the buffers over it.
  std::unique_ptr<char, FreeBlock> block_;
  std::size_t shared_ = 0;  // buffers the block holds
  std::size_t used_ = 0;    // of them, given out
  std::vector<std::unique_ptr<ReadBuffer>> buffers_;
  std::vector<std::unique_ptr<ContentScanner>> scanners_;
  std::vector<std::unique_ptr<ListingRoom>> rooms_;
};

// The stack of a worker thread. Tasks use little (no recursion, blocks on
// the heap). Kept small since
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

// Address space a worker maps under a limit on it (ulimit -v): its stack,
// the 64 MiB the C library reserves for each thread's own heap, and some to
// spare; and what is kept for the calling thread's own walk and the report.
constexpr std::size_t kWorkerMapping = kWorkerStack + (64u << 20) + (8u << 20);
constexpr std::size_t kCallerReserve = 64u << 20;

// Task flags.
constexpr std::uint32_t kMayPark = 1;
constexpr std::uint32_t kGoOn = 2;

class Engine {
 public:
  Engine(FileSystem& fs, WalkObserver& observer, const WalkOptions& options,
         WalkFailure* failure)
      : fs_(fs),
        observer_(observer),
        options_(options),
        failure_(failure),
        subtotals_(observer.TakesSubtotals() &&
                   (options.scanner == nullptr ||
                    options.scanner->prefix_bytes() > 0)),
        compact_files_(!subtotals_ && options.scanner == nullptr) {}

  // Walks the directory |dir| (ParallelWalk).
  Status Start(const std::string& dir, const FileStatus& status, bool is_top,
               std::optional<std::int64_t>* total);
  // Takes over the walk of the calling thread at the point |levels|
  // describes (ContinueInParallel).
  Status Resume(std::deque<WalkLevel>* levels,
                std::optional<std::int64_t>* total);

 private:
  // Where the consumer is in one Node: an observer told each file steps
  // through its entries; an observer of subtotals through its runs
  // (Segments), each ended by the entry it deals with by itself.
  struct Cursor {
    Node* node;
    // The parent's slot that owns |node|; null for the root and for a
    // level taken over from the sequential walk (TakeOver).
    Item* owner;
    std::size_t next_entry = 0;
    std::size_t next_run = 0;
    // Of a Node whose entries are in an EntryBlock: the slots passed.
    std::size_t next_stop = 0;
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
  // The sub-directories a run of entries found, queued together: the
  // first few soon, so that idle workers have them while the run goes on,
  // then in batches twice as large each time. Their slots are filled once
  // they are queued, so that the consumer finds each in the queue or made.
  struct FoundDir {
    std::size_t index;
    std::uint64_t device;
    std::uint64_t inode;
  };
  struct Found {
    // Left uninitialized: a Found is on the stack of every task.
    FoundDir dirs[kEntriesPerTask];
    std::size_t count = 0;
    std::size_t batch = 4;  // queued once this many are found
  };
  // |path| is scratch space for the entry's path, and |file| for the open
  // file, kept from entry to entry so that neither is allocated per file.
  // A sub-directory is kept in *pending when that is empty, else added to
  // *found.
  void CountEntry(Node* node, std::size_t index, DirectoryHandle& directory,
                  ReadBuffer& buffer, std::string& path,
                  std::unique_ptr<ReadableFile>& file, Node** pending,
                  Found* found);
  // Counts one slot of |item|'s Node as filled; the last one finishes it.
  void ItemDone(Item& item);
  // Sums the runs of files of |node|, all its slots filled (or, for an
  // observer told each file, packs its entries), and publishes it.
  void FinishNode(Node* node);
  void PackEntries(Node* node);
  // Puts the directory |node| in the queue of those to list, which the
  // idle workers take from in walk order.
  void Enqueue(Node* node);
  // Queues the sub-directories |found| in |node| at once (under one lock),
  // fills their slots, and empties it.
  void EnqueueAll(Node* node, Found* found);
  // Makes the Node of a sub-directory that could not be queued, and lists
  // it as a task of its own.
  void ListFoundNow(Node* node, const FoundDir& dir);
  // Takes |node| out of the queue: false when it was not in it.
  bool Dequeue(Node* node);
  bool UnqueueLocked(Node* node);  // queue_mutex_ held
  // The queued directory that comes first in walk order, its Node made if
  // it had none, unless the walk is too far ahead of the consumer (or none
  // is queued): null then.
  Node* DequeueEarliest();
  // Makes |blank| the Node of |queued|, just taken from the queue, and
  // gives it to its parent's |made|. queue_mutex_ held.
  void PlaceLocked(QueuedDir& queued, Node* blank);
  // Gives the Node placed from |queued| its path; fails it (false) when
  // there is no memory for that.
  bool NamePlaced(Node* node, const QueuedDir& queued);
  // Directories were queued, or may be listed now: wakes a worker for
  // them (or starts one; every idle worker with |all|), unless the walk
  // is too far ahead.
  void SignalWork(bool all = false);
  // Lists the earliest queued directory (DequeueEarliest), on whichever
  // thread calls it; false when there was none to list.
  bool ListEarliest(bool go_on);
  // Opens the file into |file| (reused when it holds one already) and
  // closes it before the slot is published.
  void CountRegular(Item& item, const std::string& name,
                    const std::string& path, bool status_taken,
                    DirectoryHandle& directory, ReadBuffer& buffer,
                    std::unique_ptr<ReadableFile>& file);
  // Shares the rest of a large file among chunk tasks, which then own
  // |item|. False (nothing started) when memory runs short: the caller
  // reads on alone.
  bool StartChunks(Item& item, const std::string& path,
                   const LineCounter& counter, std::int64_t offset,
                   std::int64_t size, bool last_is_lf);
  void CountChunk(ChunkedFile* file, std::int64_t begin, std::int64_t end);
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
  // already), and the consumer's stack for them. The Nodes are returned,
  // outermost first, for the caller to keep until the walk ends: a level's
  // slot in the level above is a sub-directory with no Node. Throws
  // std::bad_alloc.
  std::vector<std::unique_ptr<Node>> TakeOver(std::deque<WalkLevel>& levels,
                                              std::vector<Cursor>* stack);
  // Counts the entries of |node| from |begin| on in tasks (it holds one
  // extra unfilled count, which this drops).
  void CountRest(Node* node, std::size_t begin);

  // The tasks, as WalkTask::run.
  static void ListJob(const WalkTask& task);
  static void RunJob(const WalkTask& task);
  // WalkWorkers::Options::fetch: an idle worker lists a queued directory.
  static bool FetchJob(void* engine);
  static std::size_t QueuedJobs(void* engine);
  static void ChunkJob(const WalkTask& task);
  bool TryList(Node* node, std::uint32_t flags);
  bool TryRun(Node* node, std::size_t begin, std::size_t end);
  // Gets this walk's read buffer for a worker before its first task.
  static bool PrepareWorker(void* engine);

  // Consumer side.
  // Makes the workers (none started yet), runs |begin|, which walks, and
  // ends the workers; |begin| runs no tasks when there is no memory for
  // them.
  template <typename Begin>
  Status WithWorkers(Begin begin);
  // The Node of the kQueuedDir entry |index| of |parent|: made by whoever
  // took it from the queue, or taken from the queue here and listed on the
  // consumer (*listed then). Null for want of memory.
  Node* TakeQueued(const Node* parent, std::size_t index, bool* listed);
  // Waits for |node| to be finished and pushes it on *stack; one whose
  // listing failed is missing or skipped (OnListingFailure). *entered says
  // which.
  Status Enter(Node* node, Item* owner, std::vector<Cursor>* stack,
               Entered* entered);
  // Hands the Nodes on |stack| and below to the observer, in walk order.
  Status Consume(std::vector<Cursor> stack, std::optional<std::int64_t>* total);
  // Waits until |flag| is non-zero, running queued tasks meanwhile; fails
  // only with KeyboardInterrupt.
  Status WaitFor(std::atomic<int>& flag);
  // Frees a consumed Node, and lists what is parked once the walk is no
  // longer far ahead.
  void Release(std::unique_ptr<Node>& slot);
  // |node| is entered: its entries leave the run-ahead count.
  void LeaveWindow(Node* node);
  // Takes |entries| off the run-ahead count, and wakes the workers when
  // that brings the walk back from far ahead.
  void ShrinkWindow(std::int64_t entries);
  // A sub-directory on /proc: walked here, on the calling thread.
  Status WalkSerial(const Node& dir, std::optional<std::int64_t>* total);

  // First, so that it goes last: it holds the Nodes kept for reuse.
  NodePool nodes_;
  FileSystem& fs_;
  WalkObserver& observer_;
  WalkOptions options_;
  WalkFailure* const failure_;
  const bool subtotals_;  // the observer takes subtotals instead of files
  // A finished Node keeps its entries in an EntryBlock (an observer told
  // each file, of files with no scanner's facts).
  const bool compact_files_;
  int workers_ = 1;  // worker threads besides the consumer
  std::unique_ptr<WalkWorkers> pool_;
  // Read after every block a worker reads: kept off the lines below,
  // which the walk writes all the time.
  std::thread::id consumer_;
  bool interrupted_ = false;  // ConsumerInterrupted said so (the consumer's)
  // Entries listed and not yet consumed, of Nodes the consumer is not in.
  alignas(64) std::atomic<std::int64_t> ahead_{0};
  std::atomic<std::size_t> queued_{0};
  // The Node the consumer waits for (only compared, never read through).
  std::atomic<Node*> waiting_for_{nullptr};
  BriefMutex queue_mutex_;
  WalkQueue<QueuedDir, WalkOrder> queue_;  // directories to list
  // Read for every file a worker counts: on a line of its own, away from
  // the queue above, which every listing writes.
  alignas(64) WorkerBuffers buffers_;
  FileScratch consumer_scratch_;  // for WalkSerial
  std::string consumer_path_;     // a file's joined path, for OnFile
  // Each on a cache line of its own: every worker reads both all the time,
  // and a line shared with anything written would bounce between cores.
  alignas(64) std::atomic<bool> cancel_{false};
};

}  // namespace walk_internal
}  // namespace zemb

#endif  // ZEMB_CORE_WALK_ENGINE_H_
