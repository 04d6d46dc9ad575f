// The parallel form of Walker's walk. Internal to core/: use Walker, with
// WalkOptions::threads > 1.

#ifndef ZEMB_CORE_PARALLEL_WALK_H_
#define ZEMB_CORE_PARALLEL_WALK_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sequential_walk.h"
#include "core/walk_types.h"
#include "system/file_system.h"
#include "system/status.h"

namespace zemb {

// Whether the parallel walk can run in this process (always, now that its
// threads are its own and end with it; kept for the callers that ask).
bool ParallelWalkAvailable();

// Walks the directory |dir| (whose status is |status|) with up to
// |options.threads| workers that list and count ahead, while the calling
// thread hands their results to |observer| in the order of the sequential
// depth-first walk: the same events, the same total, and at a failure
// exactly the events before it and the same failure. |is_top| as in
// Walker::Walk: a sub-directory that vanishes before it is listed is
// reported missing instead of failing. Directories below that lie on the process-information file system
// (FileSystem::DependsOnThread) are walked on the calling thread. Workers
// start only as work is queued that no running thread can take at once,
// and the walk finishes on the calling thread alone when none can start.
// No value (and nothing done) on a single processor: the caller walks on
// its own.
std::optional<Status> ParallelWalk(
    FileSystem& file_system, WalkObserver& observer, const WalkOptions& options,
    const std::string& dir, const FileStatus& status, bool is_top,
    std::optional<std::int64_t>* total, WalkFailure* failure);

// Takes over the walk of the calling thread at the point |levels| (the
// walked directory first) describes, and walks the rest with workers, as
// ParallelWalk: the events the walk had made stay made, the ones it would
// have made next follow in the same order, and *total includes the sums
// taken. A HandOver. No value, and *levels untouched, on a single
// processor; otherwise *levels is used up.
std::optional<Status> ContinueInParallel(FileSystem& file_system,
                                         WalkObserver& observer,
                                         const WalkOptions& options,
                                         std::deque<WalkLevel>* levels,
                                         std::optional<std::int64_t>* total,
                                         WalkFailure* failure);

}  // namespace zemb

#endif  // ZEMB_CORE_PARALLEL_WALK_H_
