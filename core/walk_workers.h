// WalkWorkers: the threads of one parallel walk, and the tasks they share.
//
// The calling thread (the walk's consumer) is always one of them: it runs
// queued tasks whenever it would otherwise wait, so a walk finishes on the
// calling thread alone when no worker could be started. A worker is started
// only when a task is queued that no idle worker can take at once, up to a
// limit; a start that fails means one worker fewer for the rest of the walk,
// never an error. Idle workers sleep on a condition variable and are woken
// when a task is queued. The workers belong to this walk alone: they run its
// tasks only, get a descriptor table of their own before their first task
// (when asked), and end with it (Finish, or the destructor).
//
// Queuing a task allocates only when the queue outgrows its room, never per
// task: a task is a few words, copied.

#ifndef ZEMB_CORE_WALK_WORKERS_H_
#define ZEMB_CORE_WALK_WORKERS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "system/threads.h"

namespace zemb {

// One unit of work: |run| is called with the task itself.
struct WalkTask {
  void (*run)(const WalkTask& task) = nullptr;
  void* context = nullptr;
  void* object = nullptr;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::uint32_t flags = 0;
};

// Not copyable or movable: the workers hold its address.
class WalkWorkers final {
 public:
  struct Options {
    int max_workers = 0;  // besides the calling thread
    bool private_descriptor_tables = false;
    std::size_t stack_bytes = 2 << 20;
    // Run on each worker before its first task (after the descriptor
    // table is its own); false makes the worker end at once, taking none.
    bool (*prepare)(void* context) = nullptr;
    void* prepare_context = nullptr;
    // Work kept outside the queue (the walk's directories to list): a
    // worker with no task queued runs |fetch| before it sleeps, which does
    // some of that work and says whether it found any. Whoever makes such
    // work available calls Signal.
    bool (*fetch)(void* context) = nullptr;
    void* fetch_context = nullptr;
    // How many items of that work wait (with |fetch_context|): a worker
    // that starts while more than one waits starts the next at once, so
    // that the workers a big walk needs start side by side, not each
    // after the one before has found work of its own.
    std::size_t (*waiting)(void* context) = nullptr;
  };

  // Throws std::bad_alloc. Starts no thread.
  explicit WalkWorkers(const Options& options);
  WalkWorkers(const WalkWorkers&) = delete;
  WalkWorkers& operator=(const WalkWorkers&) = delete;
  // Finish(), then nothing is left.
  ~WalkWorkers();

  // Queues |task| (LIFO), and wakes an idle worker or starts one when none
  // is idle. False, with nothing queued, when there is no memory for it.
  bool TryPush(const WalkTask& task) noexcept;

  // Work for |fetch| was made available: wakes an idle worker, or starts
  // one when none is idle, as a queued task does.
  void Signal() noexcept;
  // As Signal, but wakes every idle worker: much work made available at
  // once.
  void SignalAll() noexcept;

  // On the calling thread: runs the most recently queued task, if any.
  bool RunOne() noexcept;

  // Tasks queued and not yet taken.
  std::size_t queued() const {
    return queued_.load(std::memory_order_seq_cst);
  }
  // Workers started so far in this walk, and those asleep now.
  int started() const { return started_count_.load(); }
  int idle() const { return idle_.load(); }

  // On the calling thread: waits until |flag| is non-zero or a task is
  // queued (or for at most |timeout_nanoseconds|, or for no reason).
  // Whoever makes |flag| non-zero calls WakeCaller(&flag) after the store.
  void WaitAsCaller(const std::atomic<int>& flag,
                    std::int64_t timeout_nanoseconds);
  // Wakes the calling thread if it waits on |flag| in WaitAsCaller.
  void WakeCaller(const std::atomic<int>* flag) {
    if (caller_waits_on_.load(std::memory_order_seq_cst) == flag) {
      WakeCallerNow();
    }
  }

  // On the calling thread: runs queued tasks until none is left or
  // running, then ends the workers.
  void Finish() noexcept;

 private:
  static void* WorkerMain(void* self);
  // Work was queued: wakes an idle worker, or takes the slot of one to
  // start (returned; -1 for none). mutex_ held.
  int WakeOrTakeSlotLocked(bool wake_all = false);
  void Signal(bool wake_all) noexcept;
  // Keep may_start_, which Signal reads without the lock, in step with
  // what it sums up; and count workers idle. mutex_ held.
  void UpdateMayStartLocked();
  void AddIdleLocked(int change);
  // Starts the worker of |slot| (taken under the lock); outside the lock.
  void StartWorker(int slot);
  void WorkerLoop();
  void WakeCallerNow();
  // Takes the next task; queue_mutex_ held and the queue not empty.
  WalkTask PopLocked();
  // A task ended: when it was the last one, the caller may be waiting.
  void TaskEnded();

  const Options options_;
  std::mutex mutex_;
  std::condition_variable work_queued_;
  std::vector<WalkTask> queue_;  // guarded by mutex_
  std::unique_ptr<ThreadHandle[]> threads_;
  // Set once the slot's thread runs: the ones Finish joins.
  std::unique_ptr<std::atomic<bool>[]> live_;
  int starting_ = 0;             // guarded by mutex_: slots taken
  // Signal calls; and, written under mutex_, the workers idle and whether
  // a slot may still be taken, for Signal to read without it.
  std::atomic<std::uint64_t> signals_{0};
  std::atomic<int> idle_{0};
  // Of those idle, how many have been woken and not yet run. Guarded by
  // mutex_.
  int woken_ = 0;
  std::atomic<bool> may_start_{false};
  bool start_failed_ = false;    // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  std::atomic<int> started_count_{0};
  // Slots taken whose thread start is not over yet, and the word Finish
  // sleeps on while there are some.
  std::atomic<int> starts_in_flight_{0};
  std::atomic<int> start_word_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> unfinished_{0};  // queued or running
  // The calling thread's sleep: the flag it waits for, and the word it
  // sleeps on (counted up to wake it).
  alignas(64) std::atomic<const std::atomic<int>*> caller_waits_on_{nullptr};
  std::atomic<int> caller_word_{0};
  std::atomic<int> finished_{0};  // the caller's flag in Finish
};

}  // namespace zemb

#endif  // ZEMB_CORE_WALK_WORKERS_H_
