#include "core/walk_workers.h"

#include <algorithm>
#include <utility>

namespace zemb {

WalkWorkers::WalkWorkers(const Options& options)
    : options_(options),
      threads_(std::make_unique<ThreadHandle[]>(
          static_cast<std::size_t>(std::max(0, options.max_workers)))),
      live_(std::make_unique<std::atomic<bool>[]>(
          static_cast<std::size_t>(std::max(0, options.max_workers)))) {
  // Room for the tasks of a few hundred directories at once: growing past
  // it is rare, and allocates once per doubling.
  queue_.reserve(256);
  may_start_.store(options.max_workers > 0, std::memory_order_seq_cst);
}

WalkWorkers::~WalkWorkers() { Finish(); }

bool WalkWorkers::TryPush(const WalkTask& task) noexcept {
  int slot = -1;  // the slot of a worker to start
  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      queue_.push_back(task);
    } catch (...) {
      return false;
    }
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    queued_.fetch_add(1, std::memory_order_seq_cst);
    slot = WakeOrTakeSlotLocked();
  }
  // The calling thread runs tasks while it waits: it may be the only one.
  if (caller_waits_on_.load(std::memory_order_seq_cst) != nullptr) {
    WakeCallerNow();
  }
  // Outside the lock: a start takes tens of microseconds, during which
  // the others go on taking tasks (Finish waits for it to be over).
  if (slot >= 0) StartWorker(slot);
  return true;
}

int WalkWorkers::WakeOrTakeSlotLocked(bool wake_all) {
  // A worker woken but not yet running takes the work it was woken for:
  // it does not count as free for the next. Counted, a burst of tasks
  // queued faster than the woken one gets going (the chunks of a big file)
  // would all go to it, and no other worker would start.
  const int idle = idle_.load(std::memory_order_relaxed);
  if (idle > woken_) {
    if (wake_all) {
      woken_ = idle;
      work_queued_.notify_all();
    } else {
      ++woken_;
      work_queued_.notify_one();
    }
    return -1;
  }
  if (start_failed_ || stopping_ || starting_ >= options_.max_workers) {
    return -1;
  }
  // No one free takes the work at once: one more worker.
  starts_in_flight_.fetch_add(1, std::memory_order_relaxed);
  const int slot = starting_++;
  UpdateMayStartLocked();
  return slot;
}

void WalkWorkers::UpdateMayStartLocked() {
  may_start_.store(
      !start_failed_ && !stopping_ && starting_ < options_.max_workers,
      std::memory_order_seq_cst);
}

void WalkWorkers::Signal() noexcept { Signal(/*wake_all=*/false); }

void WalkWorkers::SignalAll() noexcept { Signal(/*wake_all=*/true); }

void WalkWorkers::Signal(bool wake_all) noexcept {
  // Dekker with a worker going to sleep (WorkerLoop): it counts itself
  // idle before it looks at the signals a last time, this counts the
  // signal before it looks for an idle worker. So either that worker sees
  // this signal and looks for work again, or this sees it idle and wakes
  // it. With every worker busy and none left to start, which is most of a
  // big walk, a signal takes no lock.
  signals_.fetch_add(1, std::memory_order_seq_cst);
  if (idle_.load(std::memory_order_seq_cst) == 0 &&
      !may_start_.load(std::memory_order_seq_cst)) {
    return;
  }
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot = WakeOrTakeSlotLocked(wake_all);
  }
  if (slot >= 0) StartWorker(slot);
}

void WalkWorkers::StartWorker(int slot) {
  const auto index = static_cast<std::size_t>(slot);
  if (StartThread(&WorkerMain, this, options_.stack_bytes, &threads_[index])) {
    live_[index].store(true);
    started_count_.fetch_add(1);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    start_failed_ = true;  // fewer workers from here on; no error
    UpdateMayStartLocked();
  }
  // Finish may wait for this start to be over (a worker's fetch signals
  // outside any task, so a start can still be under way when it ends).
  starts_in_flight_.fetch_sub(1, std::memory_order_seq_cst);
  start_word_.fetch_add(1, std::memory_order_seq_cst);
  WakeAllOnWord(start_word_);
}

WalkTask WalkWorkers::PopLocked() {
  WalkTask task = queue_.back();
  queue_.pop_back();
  queued_.fetch_sub(1, std::memory_order_seq_cst);
  return task;
}

void WalkWorkers::TaskEnded() {
  if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    finished_.store(1, std::memory_order_seq_cst);
    WakeCaller(&finished_);
  }
}

bool WalkWorkers::RunOne() noexcept {
  // The caller asks between all it does: no lock when nothing is queued.
  if (queued_.load(std::memory_order_seq_cst) == 0) return false;
  WalkTask task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    task = PopLocked();
  }
  task.run(task);
  TaskEnded();
  return true;
}

void* WalkWorkers::WorkerMain(void* self) {
  auto* workers = static_cast<WalkWorkers*>(self);
  if (workers->options_.private_descriptor_tables) {
    (void)UsePrivateDescriptorTable();
  }
  if (workers->options_.prepare == nullptr ||
      workers->options_.prepare(workers->options_.prepare_context)) {
    if (workers->options_.waiting != nullptr &&
        workers->options_.waiting(workers->options_.fetch_context) > 1) {
      workers->Signal();
    }
    workers->WorkerLoop();
  }
  return nullptr;
}

void WalkWorkers::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      WalkTask task = PopLocked();
      lock.unlock();
      task.run(task);
      TaskEnded();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (options_.fetch != nullptr) {
      // Work made available after a look signals, and is looked for again
      // before this worker sleeps: none is left unseen. The worker fetches
      // without the lock for as long as it finds work and no task is
      // queued (tasks come first): taken once per directory, the lock was
      // what the workers waited on in a tree of many small ones.
      lock.unlock();
      std::uint64_t seen = 0;
      bool found = false;
      do {
        seen = signals_.load(std::memory_order_seq_cst);
        found = options_.fetch(options_.fetch_context);
      } while (found && queued_.load(std::memory_order_seq_cst) == 0);
      lock.lock();
      if (found || signals_.load(std::memory_order_seq_cst) != seen) continue;
      if (!queue_.empty() || stopping_) continue;
      // Idle from here on, for Signal to see; then the signals once more
      // (Signal's Dekker).
      AddIdleLocked(1);
      if (signals_.load(std::memory_order_seq_cst) != seen) {
        AddIdleLocked(-1);
        continue;
      }
    } else {
      if (!queue_.empty() || stopping_) continue;
      AddIdleLocked(1);
    }
    work_queued_.wait(lock);
    AddIdleLocked(-1);
    if (woken_ > 0) --woken_;
  }
}

void WalkWorkers::AddIdleLocked(int change) {
  // Changed under mutex_ only; Signal reads it without (seq_cst: its
  // Dekker with a worker going to sleep).
  idle_.store(idle_.load(std::memory_order_relaxed) + change,
              std::memory_order_seq_cst);
}

void WalkWorkers::WakeCallerNow() {
  caller_word_.fetch_add(1, std::memory_order_seq_cst);
  WakeAllOnWord(caller_word_);
}

void WalkWorkers::WaitAsCaller(const std::atomic<int>& flag,
                               std::int64_t timeout_nanoseconds) {
  const int word = caller_word_.load(std::memory_order_seq_cst);
  // Dekker with WakeCaller and TryPush: either this sees the flag set or a
  // task queued, or they see this waiting and count the word up, so the
  // wait below returns at once.
  caller_waits_on_.store(&flag, std::memory_order_seq_cst);
  if (flag.load(std::memory_order_seq_cst) == 0 && queued() == 0) {
    WaitOnWord(caller_word_, word, timeout_nanoseconds);
  }
  caller_waits_on_.store(nullptr, std::memory_order_seq_cst);
}

void WalkWorkers::Finish() noexcept {
  // Every task runs, cancelled or not: a task fills the slots it owns.
  for (;;) {
    if (RunOne()) continue;
    if (unfinished_.load(std::memory_order_acquire) == 0) break;
    finished_.store(0, std::memory_order_seq_cst);
    if (unfinished_.load(std::memory_order_seq_cst) == 0) break;
    WaitAsCaller(finished_, 0);
  }
  int slots = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;  // no slot is taken from here on
    UpdateMayStartLocked();
    slots = starting_;
    work_queued_.notify_all();
  }
  // A slot taken before may still be starting its thread (work that a
  // worker's fetch found signals from outside any task): the join below
  // must see whether it runs.
  for (;;) {
    const int word = start_word_.load(std::memory_order_seq_cst);
    if (starts_in_flight_.load(std::memory_order_seq_cst) == 0) break;
    WaitOnWord(start_word_, word, 1000 * 1000);
  }
  for (int i = 0; i < slots; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (live_[index].exchange(false)) JoinThread(threads_[index]);
  }
}

}  // namespace zemb
