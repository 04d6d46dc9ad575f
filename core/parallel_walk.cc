#include "core/parallel_walk.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "core/walk_engine.h"
#include "core/walk_workers.h"
#include "system/threads.h"

namespace zemb {
namespace walk_internal {

template <typename Begin>
Status Engine::WithWorkers(Begin begin) {
  // The calling thread lists and counts too while it waits for results,
  // so it is one of the threads asked for.
  workers_ = ThreadsTheAddressSpaceAllows(std::max(1, options_.threads - 1),
                                          kWorkerMapping, kCallerReserve);
  consumer_ = std::this_thread::get_id();
  buffers_.Reserve(workers_ + 1);
  Status result;
  try {
    WalkWorkers::Options workers;
    workers.max_workers = workers_;
    workers.private_descriptor_tables = options_.private_descriptor_tables;
    workers.stack_bytes = kWorkerStack;
    workers.prepare = &PrepareWorker;
    workers.prepare_context = this;
    workers.fetch = &FetchJob;
    workers.fetch_context = this;
    workers.waiting = &QueuedJobs;
    pool_ = std::make_unique<WalkWorkers>(workers);
  } catch (...) {
    return Status::MemoryError();
  }
  try {
    result = begin();
  } catch (...) {
    result = Status::MemoryError();
  }
  if (!result.ok()) cancel_.store(true);
  // Every task runs to its end (a cancelled one soon): they own slots and
  // chunks that must be filled or freed. Then the workers end.
  pool_->Finish();
  return result;
}

Status Engine::Start(const std::string& dir, const FileStatus& status,
                     bool is_top, std::optional<std::int64_t>* total) {
  if (options_.depth_limit < 0) {
    return DepthLimitReached(dir, WalkSite{0, true}, failure_);
  }
  std::unique_ptr<Node> root;
  try {
    root = std::make_unique<Node>(dir, nullptr, status, is_top);
  } catch (...) {
    return Status::MemoryError();
  }
  return WithWorkers([&]() -> Status {
    // The walked directory is listed here: a walk of a few files is done
    // before any task is queued, so it starts no worker.
    ListTask(root.get(), nullptr);
    std::vector<Cursor> stack;
    Entered entered = Entered::kPushed;
    if (Status s = Enter(root.get(), nullptr, &stack, &entered); !s.ok()) {
      return s;
    }
    if (entered == Entered::kMissing) {
      total->reset();
      return Status();
    }
    if (entered == Entered::kSkipped) {
      *total = 0;
      return Status();
    }
    return Consume(std::move(stack), total);
  });
}

Status Engine::Resume(std::deque<WalkLevel>* levels,
                      std::optional<std::int64_t>* total) {
  std::vector<std::unique_ptr<Node>> taken;  // until the workers are done
  std::vector<Cursor> stack;
  try {
    taken = TakeOver(*levels, &stack);
  } catch (...) {
    return Status::MemoryError();
  }
  return WithWorkers([&]() -> Status {
    // The rest of each level is queued, or failed where it cannot be.
    for (std::size_t i = 0; i < stack.size(); ++i) {
      CountRest(stack[i].node, (*levels)[i].next);
    }
    // Each level is listed; its Node is finished once the rest of its
    // entries are.
    for (const Cursor& level : stack) {
      const WalkSite site{level.node->depth, true};
      Status s = WaitForNode(level.node);
      if (s.ok() && level.node->state.load(std::memory_order_acquire) == kFailed) {
        s = level.node->Failure();  // only ever a MemoryError
      }
      if (!s.ok()) {
        failure_->site = site;
        return s;
      }
    }
    return Consume(std::move(stack), total);
  });
}

}  // namespace walk_internal

using walk_internal::Engine;

bool ParallelWalkAvailable() {
  // The walk's threads are its own and end with it, so a process forked
  // after a walk (even from a thread other than the one that walked) starts
  // its own.
  return true;
}

std::optional<Status> ParallelWalk(
    FileSystem& file_system, WalkObserver& observer, const WalkOptions& options,
    const std::string& dir, const FileStatus& status, bool is_top,
    std::optional<std::int64_t>* total, WalkFailure* failure) {
  // On a single processor workers would only take turns with the calling
  // thread.
  if (AvailableProcessors() < 2) return std::nullopt;
  Engine engine(file_system, observer, options, failure);
  return engine.Start(dir, status, is_top, total);
}

std::optional<Status> ContinueInParallel(FileSystem& file_system,
                                         WalkObserver& observer,
                                         const WalkOptions& options,
                                         std::deque<WalkLevel>* levels,
                                         std::optional<std::int64_t>* total,
                                         WalkFailure* failure) {
  if (AvailableProcessors() < 2) return std::nullopt;
  Engine engine(file_system, observer, options, failure);
  return engine.Resume(levels, total);
}

}  // namespace zemb
