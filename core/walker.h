// Walker: the depth-first count of a directory tree, the facade over the
// sequential walk (sequential_walk.h) and the parallel one
// (parallel_walk.h).
//
// CountDirectory and CountItem give what the module's dir_line_count and
// item_line_count give: the lines below a directory (or of one file), with
// every regular file reported to a WalkObserver in the order a sequential
// depth-first walk in listing order meets it.

#ifndef ZEMB_CORE_WALKER_H_
#define ZEMB_CORE_WALKER_H_

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_counter.h"
#include "core/walk_types.h"
#include "system/file_system.h"
#include "system/status.h"
#include "system/threads.h"  // AvailableProcessors, MonotonicNanoseconds

namespace zemb {

// Not copyable (it owns a read buffer and refers to its services); one
// walker per thread. The file system and the observer must outlive it. The
// observer is called on the thread that calls the walker, whatever the
// number of workers.
class Walker final {
 public:
  Walker(FileSystem& file_system, WalkObserver& observer,
         WalkOptions options = {});
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // dir_line_count: when |dir| does not exist, reports it missing and sets
  // *total to no value; otherwise sets *total to the sum of the entries'
  // counts. Fails with the first failure of the walk in walk order: an
  // OSError for a directory that cannot be listed (|dir| itself when it is
  // not a directory), an IOError for a file that cannot be opened or read,
  // or the observer's failure. Files counted before a failure stay reported.
  // With keep_going, what cannot be listed, opened or read is skipped (see
  // WalkOptions); |dir| skipped so gives *total 0.
  //
  // Two departures from a literal walk keep results sound on odd trees:
  //  - a directory already on the current walk path (same device and
  //    inode, reached again through a link), or on the caller's
  //    (WalkOptions::walk_path), counts 0 and is not entered, so a link
  //    cycle cannot count the same files over and over;
  //  - a sub-directory that vanishes before it is listed is reported
  //    missing and counts 0 rather than failing its parent.
  Status CountDirectory(const std::string& dir, std::optional<std::int64_t>* total);

  // item_line_count: a directory counts as CountDirectory does (a vanished
  // one gives no value; one on the caller's walk path 0), a regular file
  // its lines (reported to the observer), anything else 0.
  //
  // Both end with MemoryError when memory runs out anywhere in the walk,
  // the observer included; nothing is thrown.
  Status CountItem(const std::string& path, std::optional<std::int64_t>* count);

  // Where the last count's failure happened (unset after a success).
  const WalkFailure& failure() const { return failure_; }

 private:
  // Walks the directory |dir| whose status is |status|.
  Status Walk(const std::string& dir, const FileStatus& status,
              bool is_top, std::optional<std::int64_t>* total);

  FileSystem& file_system_;
  WalkObserver& observer_;
  const WalkOptions options_;
  FileScratch scratch_;
  WalkFailure failure_;
};

}  // namespace zemb

#endif  // ZEMB_CORE_WALKER_H_
