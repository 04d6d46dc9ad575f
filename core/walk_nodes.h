// The parallel walk's directory Nodes: their entries' slots, the order
// they are walked in, and the pool that recycles them. Internal to core/'s
// parallel walk (walk_engine.h).

#ifndef ZEMB_CORE_WALK_NODES_H_
#define ZEMB_CORE_WALK_NODES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/content_scan.h"
#include "core/walk_path.h"
#include "core/walk_queue.h"
#include "core/walk_types.h"
#include "system/file_system.h"
#include "system/status.h"
#include "system/threads.h"

namespace zemb {
namespace walk_internal {

// kSerialDir: a sub-directory whose meaning depends on the thread that
// resolves it (/proc), walked by the consumer itself. kNoMemory: counting
// the entry ran out of memory.
// kTooDeep: a sub-directory deeper than the depth limit, left unlisted.
// kQueuedDir: a sub-directory queued with no Node yet (QueuedDir); the
// consumer takes its Node from the queue, or from the parent's |made|.
enum class ItemKind : std::uint8_t {
  kZero,
  kFile,
  kDir,
  kSerialDir,
  kTooDeep,
  kError,
  kNoMemory,
  kQueuedDir
};

struct Node;

struct Item {
  Node* node = nullptr;  // the directory it is an entry of
  ItemKind kind = ItemKind::kZero;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  std::unique_ptr<Node> dir;
  std::unique_ptr<Status> error;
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

// What a finished Node keeps for an observer of subtotals, in one block of
// its exact size: its rows, its runs, the slots of the entries that end
// the runs but the last (moved out of Node::items), and the rows' keys
// when they are copied. A Node counted ahead of the consumer may wait a
// long while: one allocation each, not four.
class RunBlock {
 public:
  RunBlock() = default;
  RunBlock(const RunBlock&) = delete;
  RunBlock& operator=(const RunBlock&) = delete;
  ~RunBlock() { Reset(); }

  // Holds |rows| and |segments| (which ends with the last run, stopped by
  // no entry), and moves in the slots of |items| that end the others.
  // With |copy_keys|, the rows' keys are copied in and the rows view the
  // copies. Throws std::bad_alloc, leaving the block and |items| as they
  // were.
  void Build(const std::vector<KeySubtotal>& rows,
             const std::vector<Segment>& segments, Item* items, bool copy_keys);
  void Reset() noexcept;

  std::size_t segment_count() const { return segments_; }
  const Segment& segment(std::size_t k) const {
    return At<Segment>(SegmentsAt())[k];
  }
  const KeySubtotal* rows() const { return At<KeySubtotal>(0); }
  // The slot of the entry that ends run |k| (k + 1 < segment_count()).
  Item& stop(std::size_t k) { return At<Item>(StopsAt())[k]; }

 private:
  // The parts, one after another: the rows, the runs, the stop slots and
  // the keys.
  std::size_t SegmentsAt() const { return rows_ * sizeof(KeySubtotal); }
  std::size_t StopsAt() const {
    return SegmentsAt() + segments_ * sizeof(Segment);
  }
  template <typename T>
  T* At(std::size_t offset) const {
    return reinterpret_cast<T*>(block_.get() + offset);
  }

  std::unique_ptr<std::byte[]> block_;
  std::size_t rows_ = 0;
  std::size_t segments_ = 0;
};

// What a finished Node keeps for an observer told each file, when files
// carry no scanner's facts, in one block of its exact size: each entry's
// kind and name, a file's lines and bytes, and the slots of the entries
// that are neither files nor empty, in order (moved out of Node::items).
// A directory counted ahead of the consumer then holds some 30 bytes an
// entry instead of a slot and an entry of its listing (over 120).
class EntryBlock {
 public:
  EntryBlock() = default;
  EntryBlock(const EntryBlock&) = delete;
  EntryBlock& operator=(const EntryBlock&) = delete;
  ~EntryBlock() { Reset(); }

  // Holds the |n| entries of |entries| and |items|, moving the slots that
  // are neither files nor empty in. False, with nothing done, when the
  // names are too long together for it (4 GiB). Throws std::bad_alloc,
  // leaving the block and |items| as they were.
  bool Build(const std::vector<DirEntry>& entries, Item* items, std::size_t n);
  void Reset() noexcept;

  bool empty() const { return block_ == nullptr; }
  ItemKind kind(std::size_t i) const {
    return static_cast<ItemKind>(At<std::uint8_t>(KindsAt())[i]);
  }
  std::int64_t lines(std::size_t i) const {
    return At<std::int64_t>(LinesAt())[i];
  }
  std::int64_t bytes(std::size_t i) const {
    return At<std::int64_t>(LinesAt())[size_ + i];
  }
  std::string_view name(std::size_t i) const {
    const std::uint32_t* ends = At<std::uint32_t>(EndsAt());
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(At<char>(NamesAt()) + begin, ends[i] - begin);
  }
  // The slot of the |k|th entry that is neither a file nor empty.
  Item& stop(std::size_t k) { return At<Item>(0)[k]; }

 private:
  // The parts, one after another: the slots moved in, each entry's lines
  // then each one's bytes, where each one's name ends, each one's kind,
  // and the names.
  std::size_t LinesAt() const { return stops_ * sizeof(Item); }
  std::size_t EndsAt() const {
    return LinesAt() + 2 * size_ * sizeof(std::int64_t);
  }
  std::size_t KindsAt() const {
    return EndsAt() + size_ * sizeof(std::uint32_t);
  }
  std::size_t NamesAt() const { return KindsAt() + size_; }
  template <typename T>
  T* At(std::size_t offset) const {
    return reinterpret_cast<T*>(block_.get() + offset);
  }

  std::unique_ptr<std::byte[]> block_;
  std::size_t size_ = 0;   // entries
  std::size_t stops_ = 0;  // slots moved in
};

// kDone: listed and every slot filled (and the runs summed). kFailed: the
// listing failed with |failure|.
enum NodeState : int { kPending = 0, kDone = 1, kFailed = 2 };

struct Node {
  Node(std::string_view p, const Node* up, const FileStatus& st, bool top) {
    Renew(p, up, st, top);
  }

  // Makes it the directory |p|, as new, keeping the room its vectors have
  // grown (NodePool). Throws std::bad_alloc.
  void Renew(std::string_view p, const Node* up, const FileStatus& st,
             bool top);
  // Makes a renewed Node with no path yet the entry |at| of |up|, the
  // directory |id|. Allocates nothing.
  void Place(const Node* up, std::size_t at, DirectoryId id);
  // Slots for |n| entries (room for at least |min_room|), cleared, in the
  // room there is when it is enough. Throws std::bad_alloc.
  void MakeItems(std::size_t n, std::size_t min_room = 0);
  // Frees the Nodes made for its queued sub-directories that the consumer
  // never took (the walk stopped early).
  void DropMade() noexcept;
  // On the consumer: takes the Node made for entry |at| off |made|, null
  // when there is none (yet).
  Node* TakeMade(std::size_t at) const noexcept;
  ~Node() { DropMade(); }

  // Where it lies in walk order (EntryEarlier): set before it is queued, and
  // read by every comparison of the queue's, so together at the front,
  // on a line no one writes while it waits. |index| is its entry's index
  // in its parent.
  const Node* parent = nullptr;
  std::size_t index = 0;
  int depth = 0;  // below the walked directory
  bool is_top = false;
  // Entries it adds to Engine::ahead_ until the consumer enters it (or,
  // never entered, frees it). Written once it is listed, no longer queued.
  std::int64_t ahead = 0;
  // Set by Renew only, and read by anyone once the Node is queued or
  // listed.
  std::string path;
  WalkPathLink link;
  // The Nodes made for its kQueuedDir entries, by whoever took them from
  // the queue, until the consumer takes them (linked through |next_made|;
  // owned). Pushed on under the queue's mutex only, so that under it an
  // entry is either queued or here; taken off by the consumer alone.
  mutable std::atomic<Node*> made{nullptr};
  Node* next_made = nullptr;
  // Why its listing failed (kFailed); none when for want of memory, which
  // then needs none to be told.
  std::unique_ptr<Status> failure;
  Status Failure() const {
    return failure != nullptr ? *failure : Status::MemoryError();
  }
  std::vector<DirEntry> entries;
  std::size_t size = 0;  // entries listed (|entries| may be let go of)
  std::unique_ptr<Item[]> items;
  std::size_t item_room = 0;  // of |items|
  // Written by every task that fills a slot: on a line of their own, off
  // the fields above that the queue's comparisons read (a line written on
  // one core is fetched again by every other that reads it).
  alignas(64) std::atomic<int> state{kPending};
  // Slots not filled yet; the task that takes it to 0 finishes the Node.
  std::atomic<std::size_t> unfilled{0};
  // Filled when the Node is finished, for an observer of subtotals: its
  // runs and their sums. Those are all the consumer reads of a finished
  // Node, so its slots go back for the next directory (ListingRoom): what
  // the walk holds for the directories it has counted ahead of the
  // consumer is their sums, not a slot and a name per entry. The listing
  // goes too, unless an entry that ends a run is reported by name (a file
  // skipped for an error): the block then holds copies of the rows' keys.
  RunBlock runs;
  // The same, for an observer told each file (EntryBlock): empty when the
  // slots and listing stay instead.
  EntryBlock files;
};

// Whether entry |ia| of |pa| comes before entry |ib| of |pb| in the order
// of a sequential walk (of two in one directory, the shallower first).
// Both Nodes must be alive, and so must their ancestors (a Node that is
// not finished keeps them alive).
inline bool EntryEarlier(const Node* pa, std::size_t ia, const Node* pb,
                         std::size_t ib) {
  const int depth_a = pa->depth;
  const int depth_b = pb->depth;
  while (pa->depth > pb->depth) {
    ia = pa->index;
    pa = pa->parent;
  }
  while (pb->depth > pa->depth) {
    ib = pb->index;
    pb = pb->parent;
  }
  while (pa != pb) {
    ia = pa->index;
    pa = pa->parent;
    ib = pb->index;
    pb = pb->parent;
  }
  return ia != ib ? ia < ib : depth_a < depth_b;
}

// A directory waiting to be listed: entry |index| of |parent|, with its
// Node when it has one (parked, or the walked directory, whose |parent|
// is null). One found in a listing has none: it costs the walk this much
// until someone takes it, who makes its Node then from |id| and |name|.
struct QueuedDir {
  const Node* parent = nullptr;
  std::size_t index = 0;
  Node* node = nullptr;
  DirectoryId id;
  std::string name;

  static QueuedDir Of(Node* node) {
    QueuedDir queued;
    queued.parent = node->parent;
    queued.index = node->index;
    queued.node = node;
    return queued;
  }
};

struct WalkOrder {
  bool operator()(const QueuedDir& a, const QueuedDir& b) const {
    if (a.parent == nullptr || b.parent == nullptr) {
      return a.parent == nullptr && b.parent != nullptr;
    }
    return EntryEarlier(a.parent, a.index, b.parent, b.index);
  }
};

// Consumed Nodes, kept for the directories listed next with the room
// their vectors grew: a walk of many folders then allocates for few of
// them. It matters most for the consumer, which lets go of every Node: a
// free into the heap of the worker that made the Node waits on that
// heap's lock whenever the worker allocates. Keeps a bounded number, and
// frees those that held a large directory, so the room kept stays small.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool();

  // A Node for the directory |path| in |parent|: a kept one renewed, or a
  // new one. Throws std::bad_alloc.
  std::unique_ptr<Node> Make(std::string_view path, const Node* parent,
                             const FileStatus& status);
  // A Node to Place. Throws std::bad_alloc.
  std::unique_ptr<Node> Blank();
  // Takes back a Node no task touches any more.
  void Recycle(std::unique_ptr<Node> node) noexcept;

 private:
  // A Node kept for reuse keeps the room it grew, and reuse grows each
  // kept Node to the largest directory it has held: only Nodes of small
  // directories are kept, so that the room kept stays the same however
  // long the walk.
  static constexpr std::size_t kKept = 128;
  static constexpr std::size_t kRoomKept =
      64;  // entries a kept Node has room for
  BriefMutex mutex_;
  std::vector<Node*> kept_;  // guarded by mutex_
};

// Room for building the runs of a Node (Engine::FinishNode), kept from one
// directory to the next and let go of after a large one. The Node gets its
// runs at their size: it may wait a long while to be consumed.
struct RunScratch {
  static constexpr std::size_t kKept = 4096;  // elements kept for reuse
  std::vector<std::pair<std::string_view, std::size_t>> run;
  std::vector<KeySubtotal> rows;
  std::vector<Segment> segments;

  void Trim() {
    if (run.capacity() > kKept) run = {};
    if (rows.capacity() > kKept) rows = {};
    if (segments.capacity() > kKept) segments = {};
  }
};

// The slots and listings of the directories one thread finished, kept for
// the next ones it lists: the thread that finishes a directory is most
// often the one that goes on to list the next, so no lock is taken. Keeps
// a few, of small directories only. One thread's (WorkerBuffers::Room).
class ListingRoom {
 public:
  // Entries a kept listing or set of slots has room for.
  static constexpr std::size_t kRoom = 64;

  // Gives |node| an empty listing with room, when it has none and one is
  // kept.
  void LendEntries(Node* node) noexcept;
  // Gives |node| cleared slots for |n| entries: its own, a kept set, or
  // new ones. With |kept_later| (the Node's slots will come back through
  // Keep), a small directory gets room for kRoom, so that any kept set
  // fits any small directory. Throws std::bad_alloc.
  void MakeItems(Node* node, std::size_t n, bool kept_later);
  // Takes the slots of |node|, finished and no longer read, and with
  // |entries| its listing too; frees what is not kept.
  void Keep(Node* node, bool entries) noexcept;

  RunScratch scratch;
  // The sub-directories a task queues together, made ready before it
  // takes the queue's lock (Engine::EnqueueAll).
  std::vector<QueuedDir> batch;

 private:
  static constexpr std::size_t kKept = 4;
  std::unique_ptr<Item[]> items_[kKept];  // cleared
  std::size_t item_count_ = 0;
  std::vector<DirEntry> entries_[kKept];  // empty
  std::size_t entry_count_ = 0;
};

}  // namespace walk_internal
}  // namespace zemb

#endif  // ZEMB_CORE_WALK_NODES_H_
