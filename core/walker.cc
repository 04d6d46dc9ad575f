#include "core/walker.h"

#include <cerrno>
#include <memory>

#include "core/parallel_walk.h"
#include "core/sequential_walk.h"

namespace zemb {
namespace {

// Runs |walk|, turning an allocation that failed anywhere below (in the
// walk, the file system or the observer) into the walk's failure.
template <typename Walk>
Status Guarded(Walk walk) {
  try {
    return walk();
  } catch (...) {
    // Nothing below throws but the allocator (std::bad_alloc, or
    // std::length_error for a size no allocator could give).
    return Status::MemoryError();
  }
}

}  // namespace

Walker::Walker(FileSystem& file_system, WalkObserver& observer,
               WalkOptions options)
    : file_system_(file_system), observer_(observer), options_(options) {}

Status Walker::CountDirectory(const std::string& dir,
                              std::optional<std::int64_t>* total) {
  failure_ = WalkFailure{};
  failure_.site = WalkSite{0, true};
  return Guarded([&] {
    FileStatus status = file_system_.Stat(dir);
    if (status.type == FileType::kMissing) {
      total->reset();
      SetWalkSite(observer_, WalkSite{0, true});
      return observer_.OnMissingDirectory(dir);
    }
    return Walk(dir, status, /*is_top=*/true, total);
  });
}

Status Walker::CountItem(const std::string& path,
                         std::optional<std::int64_t>* count) {
  failure_ = WalkFailure{};
  return Guarded([&] {
    FileStatus status = file_system_.Stat(path);
    switch (status.type) {
      case FileType::kDirectory:
        if (OnWalkPath(DirectoryId::Of(status), nullptr, options_.walk_path)) {
          *count = 0;
          return Status();
        }
        return Walk(path, status, /*is_top=*/false, count);
      case FileType::kRegular: {
        std::int64_t lines = 0;
        Status s = CountFileSequentially(file_system_, observer_, &scratch_,
                                         path, WalkSite{0, false}, options_,
                                         &lines);
        if (s.ok()) *count = lines;
        return s;
      }
      case FileType::kMissing:
      case FileType::kOther:
        *count = 0;
        return Status();
    }
    return Status();
  });
}

Status Walker::Walk(const std::string& dir, const FileStatus& status,
                    bool is_top, std::optional<std::int64_t>* total) {
  failure_.site = WalkSite{0, true};
  // A tree under /proc is walked here alone: workers would each see their
  // own /proc/thread-self, and their own descriptors in /proc/self/fd.
  if (options_.threads > 1 && ParallelWalkAvailable() &&
      !file_system_.DependsOnThread(dir)) {
    if (options_.solo_nanoseconds > 0 || options_.solo_entries >= 0) {
      SoloBudget budget(options_);
      return SequentialWalk(file_system_, observer_, &scratch_, options_, dir,
                            status, is_top, WalkBelow{}, total, &failure_,
                            &budget, &ContinueInParallel);
    }
    // No value when no worker could be started: then on this thread.
    if (std::optional<Status> s =
            ParallelWalk(file_system_, observer_, options_, dir, status, is_top,
                         total, &failure_)) {
      return *s;
    }
  }
  return SequentialWalk(file_system_, observer_, &scratch_, options_, dir,
                        status, is_top, WalkBelow{}, total, &failure_);
}

}  // namespace zemb
