// The sequential walk: the depth-first walk in listing order on the
// calling thread, and the rules the parallel walk shares with it (a
// failed listing, the depth limit, counting one file). Internal to core/:
// use Walker.

#ifndef ZEMB_CORE_SEQUENTIAL_WALK_H_
#define ZEMB_CORE_SEQUENTIAL_WALK_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/line_counter.h"
#include "core/walk_path.h"
#include "core/walk_types.h"
#include "system/file_system.h"
#include "system/status.h"

namespace zemb {

// Where a walk of a sub-tree lies within the walk it is part of: the
// directories above it that walk is inside, and the depth of its top.
struct WalkBelow {
  const WalkPathLink* above = nullptr;
  int depth = 0;
};

// One directory on the path of the walk on the calling thread: its
// listing, the next entry to take, and the sum of those taken. The entry
// before |next| of every level but the innermost is the level below.
struct WalkLevel {
  std::string path;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::int64_t sum = 0;
  WalkPathLink link;
};

// How long the walk on the calling thread goes on before it hands over
// to the workers (WalkOptions::solo_nanoseconds and ::solo_entries).
class SoloBudget {
 public:
  explicit SoloBudget(const WalkOptions& options);
  // Called before each entry is taken: whether the time is up.
  bool Spent();

 private:
  std::int64_t deadline_ = 0;  // monotonic nanoseconds; 0: none
  std::int64_t entries_left_ = -1;
};

// Takes over a walk at the point |levels| (the walked directory first)
// describes and walks the rest (ContinueInParallel): the events the walk
// had made stay made, the ones it would have made next follow in the same
// order, and *total includes the sums taken. No value, and *levels
// untouched, when it cannot: the walk then goes on where it was.
using HandOver = std::optional<Status> (*)(FileSystem& file_system,
                                           WalkObserver& observer,
                                           const WalkOptions& options,
                                           std::deque<WalkLevel>* levels,
                                           std::optional<std::int64_t>* total,
                                           WalkFailure* failure);

// The walk on the calling thread alone, of the directory |dir| whose status
// is |status|, for the tree at |below|: the events of a depth-first walk in
// listing order. |is_top|: |dir| is the walked directory itself (a
// sub-directory that vanishes before it is listed is reported missing
// instead of failing). The read buffer and scanner are in *scratch. On a
// failure, *failure says where it happened. With |budget|, what is left of
// the walk once it is spent goes to |hand_over|, unless that cannot take
// it: then the walk goes on here to the end.
Status SequentialWalk(FileSystem& file_system, WalkObserver& observer,
                      FileScratch* scratch,
                      const WalkOptions& options, const std::string& dir,
                      const FileStatus& status, bool is_top, WalkBelow below,
                      std::optional<std::int64_t>* total, WalkFailure* failure,
                      SoloBudget* budget = nullptr,
                      HandOver hand_over = nullptr);

// Counts and reports the regular file |path| at |site|, reading until a
// read returns nothing; a device or pipe found open in its place counts 0
// unreported. With |options|.keep_going, a file that cannot be opened or
// read goes to OnSkipped and counts 0; with |options|.scanner, the file is
// scanned as it is read (OnScannedFile), and one it skips counts 0.
Status CountFileSequentially(FileSystem& file_system, WalkObserver& observer,
                             FileScratch* scratch, const std::string& path,
                             WalkSite site, const WalkOptions& options,
                             std::int64_t* lines);

// What became of a directory the walk tried to list.
enum class Entered { kPushed, kMissing, kSkipped };

// The rule both walks follow when listing the directory |path| (at |site|)
// failed with
// |failure|. A sub-directory that finds nothing there vanished since its
// status was taken: it is reported missing (kMissing). With |keep_going|
// one that cannot be listed is skipped (kSkipped), unless the failure
// concerns more than this directory (SkippableFailure) or the walked
// directory itself (|is_top|) is no directory, which is the caller's
// mistake. Returns the observer's answer, or |failure| itself when neither
// applies (*entered is then unset).
Status OnListingFailure(WalkObserver& observer, const std::string& path,
                        WalkSite site, const Status& failure, bool is_top,
                        bool keep_going, Entered* entered);

// Stops a walk at the directory |path| (at |site|), deeper than
// WalkOptions::depth_limit: notes it in *failure and returns the failure
// the walk ends with.
Status DepthLimitReached(const std::string& path, WalkSite site,
                         WalkFailure* failure);

}  // namespace zemb

#endif  // ZEMB_CORE_SEQUENTIAL_WALK_H_
