// The parallel form of Walker's walk. Internal to core/: use Walker with
// WalkOptions::threads > 1.

#ifndef ZEMB_CORE_PARALLEL_WALK_H_
#define ZEMB_CORE_PARALLEL_WALK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/walker.h"
#include "host/file_system.h"
#include "host/status.h"

namespace zemb {

// False in a child process forked after the parallel walk had started its
// workers there: the task library's threads are not in the child, so the
// walk falls back to the calling thread.
bool ParallelWalkAvailable();

// Walks the directory |dir| (whose status is |status|) with
// |options.threads| workers that list and count ahead, while the calling
// thread hands their results to |observer| in the order of the sequential
// depth-first walk: the same events, the same total, and at a failure
// exactly the events before it and the same failure. |is_top| as in
// Walker::Walk: a sub-directory that vanishes before it is listed is
// reported missing instead of failing.
Status ParallelWalk(FileSystem& file_system, WalkObserver& observer,
                    const WalkOptions& options, const std::string& dir,
                    const FileStatus& status, bool is_top,
                    std::optional<std::int64_t>* total);

}  // namespace zemb

#endif  // ZEMB_CORE_PARALLEL_WALK_H_
