#include "core/sequential_walk.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "core/line_counter.h"
#include "system/threads.h"

namespace zemb {
namespace {

// The walk on the calling thread keeps the directories on its path on an
// explicit stack instead of recursing, so a tree thousands of levels deep
// costs heap, not call stack. A deque, so that each level's link to the
// one above stays where it is while the stack grows.
using Frame = WalkLevel;

// Whether a level of |stack| lies on a file system other than the walked
// directory's whose meaning depends on the thread that resolves it (/proc).
bool ReachesThreadDependentFiles(FileSystem& file_system,
                                 const std::deque<Frame>& stack) {
  for (const Frame& level : stack) {
    if (level.link.id.device != stack.front().link.id.device &&
        file_system.DependsOnThread(level.path)) {
      return true;
    }
  }
  return false;
}

bool PollObserver(void* observer) {
  return static_cast<WalkObserver*>(observer)->InterruptRequested();
}

}  // namespace

SoloBudget::SoloBudget(const WalkOptions& options)
    : entries_left_(options.solo_entries) {
  if (options.solo_nanoseconds > 0) {
    deadline_ = MonotonicNanoseconds() + options.solo_nanoseconds;
  }
}

bool SoloBudget::Spent() {
  if (entries_left_ == 0) return true;
  if (entries_left_ > 0) --entries_left_;
  return deadline_ != 0 && MonotonicNanoseconds() >= deadline_;
}

Status OnListingFailure(WalkObserver& observer, const std::string& path,
                        WalkSite site, const Status& failure, bool is_top,
                        bool keep_going, Entered* entered) {
  SetWalkSite(observer, site);
  if (!is_top && failure.error_number() == ENOENT) {
    *entered = Entered::kMissing;
    return observer.OnMissingDirectory(path);
  }
  if (keep_going && SkippableFailure(failure) &&
      !(is_top && failure.error_number() == ENOTDIR)) {
    *entered = Entered::kSkipped;
    return observer.OnSkipped(path, failure);
  }
  return failure;
}

Status DepthLimitReached(const std::string& path, WalkSite site,
                         WalkFailure* failure) {
  failure->site = site;
  failure->depth_limit = true;
  failure->path = path;
  return Status::OSError(ELOOP, path);
}

Status SequentialWalk(FileSystem& file_system, WalkObserver& observer,
                      FileScratch* scratch,
                      const WalkOptions& options, const std::string& dir,
                      const FileStatus& status, bool is_top, WalkBelow below,
                      std::optional<std::int64_t>* total, WalkFailure* failure,
                      SoloBudget* budget, HandOver hand_over) {
  std::deque<Frame> stack;
  auto depth = [&] { return below.depth + static_cast<int>(stack.size()); };
  auto fail = [&](WalkSite site, Status s) {
    failure->site = site;
    return s;
  };
  // Lists |path| onto the stack; a directory that cannot be listed is
  // missing or skipped (OnListingFailure) and contributes 0. *entered says
  // which.
  auto enter = [&](std::string path, const FileStatus& st, bool top,
                   Entered* entered) -> Status {
    const WalkSite site{depth(), true};
    if (site.depth > options.depth_limit) {
      return DepthLimitReached(path, site, failure);
    }
    Frame frame;
    Status s = file_system.ListDirectory(path, &frame.names);
    if (!s.ok()) {
      return fail(site, OnListingFailure(observer, path, site, s, top,
                                         options.keep_going, entered));
    }
    frame.path = std::move(path);
    frame.link.id = DirectoryId::Of(st);
    frame.link.up = stack.empty() ? below.above : &stack.back().link;
    stack.push_back(std::move(frame));
    *entered = Entered::kPushed;
    return Status();
  };

  Entered entered = Entered::kPushed;
  if (Status s = enter(dir, status, is_top, &entered); !s.ok()) return s;
  if (entered == Entered::kMissing) {
    total->reset();
    return Status();
  }
  if (entered == Entered::kSkipped) {
    *total = 0;
    return Status();
  }

  while (true) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      std::int64_t sum = frame.sum;
      stack.pop_back();
      if (stack.empty()) {
        *total = sum;
        return Status();
      }
      stack.back().sum += sum;
      continue;
    }
    if (observer.InterruptRequested()) {
      return fail(WalkSite{depth() - 1, true}, Status::Interrupted());
    }

    std::string child = JoinPath(frame.path, frame.names[frame.next]);
    const WalkSite site{depth(), false};
    FileStatus st = file_system.Stat(child);
    if (budget != nullptr &&
        (budget->Spent() ||
         (st.type == FileType::kRegular && options.chunk_threshold > 0 &&
          st.size >= options.chunk_threshold))) {
      // The workers take the walk from this entry on (they take its status
      // again). A walk inside /proc stays here, to the end.
      if (hand_over != nullptr &&
          !ReachesThreadDependentFiles(file_system, stack)) {
        if (std::optional<Status> s = hand_over(file_system, observer, options,
                                                &stack, total, failure)) {
          return *s;
        }
      }
      budget = nullptr;  // no workers: on alone to the end
    }
    ++frame.next;
    if (st.type == FileType::kDirectory) {
      // A link back up: counts 0.
      if (OnWalkPath(DirectoryId::Of(st), &frame.link, options.walk_path)) {
        continue;
      }
      // |frame| stays, but the stack grows.
      if (Status s = enter(std::move(child), st, false, &entered); !s.ok()) {
        return s;
      }
    } else if (st.type == FileType::kRegular) {
      std::int64_t lines = 0;
      if (Status s = CountFileSequentially(file_system, observer, scratch, child,
                                           site, options, &lines);
          !s.ok()) {
        return fail(site, s);
      }
      stack.back().sum += lines;
    }
  }
}

Status CountFileSequentially(FileSystem& file_system, WalkObserver& observer,
                             FileScratch* scratch, const std::string& path,
                             WalkSite site, const WalkOptions& options,
                             std::int64_t* lines) {
  std::int64_t size = 0;
  bool counted = false;  // false: a pipe or device, counted 0 unrecorded
  ContentScanner* scanner = nullptr;
  ContentFacts facts;
  // Everything that touches the file, apart from the observer: a failure
  // here is the file's, which keep_going may skip.
  Status read = [&]() -> Status {
    std::unique_ptr<ReadableFile> file;
    if (Status s = file_system.OpenForRead(path, &file); !s.ok()) return s;
    // A pipe or device put in the file's place since its status was taken
    // is not read: a read could wait for a writer or never end (/dev/zero).
    // Like any such entry it counts 0 and is not recorded.
    FileStatus opened;
    if (Status s = file->Stat(&opened); !s.ok()) return s;
    if (opened.type == FileType::kOther) return Status();
    if (scratch->buffer == nullptr) {
      scratch->buffer = std::make_unique<ReadBuffer>();
    }
    if (options.scanner != nullptr) {
      if (scratch->scanner == nullptr) {
        scratch->scanner = options.scanner->NewScanner();
      }
      scanner = scratch->scanner.get();
      scanner->Begin(path);
    }
    // Read until a read returns nothing: a pseudo-file's size (0 for most
    // of /proc) says nothing of its length.
    Status s = CountLines(*file, *scratch->buffer, lines, PollObserver,
                          &observer, scanner,
                          scanner != nullptr ? options.scanner->prefix_bytes()
                                             : 0);
    if (scanner != nullptr) facts = scanner->Finish();
    if (!s.ok()) return s;
    if (Status s = file->Size(&size); !s.ok()) return s;
    counted = true;
    return Status();
  }();  // closed before the file is recorded
  SetWalkSite(observer, site);
  if (!read.ok()) {
    *lines = 0;
    if (options.keep_going && SkippableFailure(read)) {
      return observer.OnSkipped(path, read);
    }
    return read;
  }
  if (!counted) {
    *lines = 0;
    return Status();
  }
  if (scanner == nullptr) return observer.OnFile(path, *lines, size);
  if (facts.skip) *lines = 0;
  return observer.OnScannedFile(path, *lines, size, facts);
}

}  // namespace zemb
