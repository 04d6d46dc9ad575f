#include "module/fast_path.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/extension_key.h"
#include "core/walker.h"
#include "module/fast_path_guard.h"
#include "module/fast_results.h"
#include "module/recursion_model.h"
#include "module/thread_walk_path.h"
#include "module/test_knobs.h"

unsigned long ZEMB_fast_path_walks = 0;
// 0: the walk starts workers only when work is queued that its running
// threads cannot take at once, so a small tree is walked on the calling
// thread alone without a time budget.
long ZEMB_fast_path_solo_nanoseconds = 0;
long ZEMB_fast_path_solo_entries = -1;
// A batch large enough that taking the interpreter lock for it costs next
// to nothing, small enough that the walk keeps little (24 bytes a file).
long ZEMB_fast_path_early_store_files = 4096;

namespace zemb::module {
namespace {

// How often the walk takes the interpreter lock back to let the host
// handle signals: often enough that a handler's timer of a few
// milliseconds acts about when it would in the generic path (which
// handles signals between any two bytecodes). The walk's clock moves in
// ticks (4 ms here), so this is once a tick; taking the lock back when
// no other thread wants it costs about a microsecond.
constexpr std::int64_t kSignalCheckNanoseconds = 2 * 1000 * 1000;

// Runs |f| and gives a C++ exception that leaves it (a failed allocation:
// std::bad_alloc, or the std::length_error of a container that cannot
// grow) to the walk as the MemoryError it stands for: the walk takes
// failures as Status values only, and nothing may unwind through it.
template <typename F>
Status Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return Status::MemoryError();
  }
}

// Makes room for one more element ahead of a push_back that must not fail,
// growing geometrically as push_back itself would.
template <typename T>
void ReserveOneMore(std::vector<T>& elements) {
  if (elements.size() < elements.capacity()) return;
  elements.reserve(std::max<std::size_t>(64, elements.capacity() * 2));
}

// Collects the walk's effects while the lock is released, and takes the
// lock back now and then to let the host handle signals. With |early|, it
// also takes the lock for every |early_batch| (at least 1) effects
// collected and stores them (EarlyStores), until something cannot be
// stored early.
class BufferingObserver final : public WalkObserver {
 public:
  BufferingObserver(PyThreadState** released, EarlyStores* early,
                    std::size_t early_batch)
      : released_(released),
        last_check_(MonotonicNanoseconds()),
        early_(early),
        early_batch_(early_batch) {}

  // A file whose effect cannot be kept (out of memory) stops the walk with
  // a MemoryError there: the effects before it are all kept.
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    Status kept = Guarded([&] {
      std::string_view key = ExtensionKey(path);
      ReserveOneMore(effects_.events);
      auto [it, added] = key_index_.try_emplace(
          std::string(key), static_cast<std::uint32_t>(effects_.keys.size()));
      if (added) {
        try {
          effects_.keys.emplace_back(key);
        } catch (...) {
          key_index_.erase(it);  // no index without its key
          throw;
        }
      }
      effects_.events.push_back(Event{true, site(), it->second, lines, bytes});
      return Status();
    });
    if (!kept.ok() || early_ == nullptr ||
        effects_.events.size() < early_batch_) {
      return kept;
    }
    return StoreEarly();
  }

  Status OnMissingDirectory(std::string_view path) override {
    Status kept = Guarded([&] {
      ReserveOneMore(effects_.events);
      effects_.missing.emplace_back(path);
      effects_.events.push_back(
          Event{false, site(),
                static_cast<std::uint32_t>(effects_.missing.size() - 1), 0, 0});
      return Status();
    });
    // Its line cannot be taken back: the files before it are stored, and
    // it and all after it wait for the end.
    if (!kept.ok() || early_ == nullptr) return kept;
    return StoreEarly();
  }

  bool InterruptRequested() override {
    if (interrupted_ || store_failure_) return true;
    const std::int64_t now = MonotonicNanoseconds();
    if (now - last_check_ < kSignalCheckNanoseconds) return false;
    last_check_ = now;
    PyEval_RestoreThread(*released_);
    if (PyErr_CheckSignals() != 0) {
      pending_.Fetch();
      interrupted_ = true;
    }
    *released_ = PyEval_SaveThread();
    return interrupted_;
  }

  const WalkEffects& effects() const { return effects_; }

  // The exception a signal handler raised during the walk, if any; the
  // caller takes it over. REQUIRES: the lock is held.
  PendingException TakePending() { return std::move(pending_); }

  // The exception an early store raised (a signal's, or a store that
  // failed), if any, and the site of the file it belongs to: the walk
  // ended there. REQUIRES: the lock is held.
  PendingException TakeStoreFailure() { return std::move(store_failure_); }
  WalkSite store_failure_site() const { return store_failure_site_; }

 private:
  Status StoreEarly() {
    PyEval_RestoreThread(*released_);
    WalkSite failed_at;
    const Outcome stored = early_->Store(&effects_, &failed_at);
    if (stored == Outcome::kRaised) {
      store_failure_.Fetch();
      store_failure_site_ = failed_at;
    }
    *released_ = PyEval_SaveThread();
    if (stored == Outcome::kDeclined) early_ = nullptr;
    return stored == Outcome::kRaised ? Status::Interrupted() : Status();
  }

  PyThreadState** released_;
  std::int64_t last_check_;
  bool interrupted_ = false;
  PendingException pending_;  // released under the lock (see FastCount)
  EarlyStores* early_;
  const std::size_t early_batch_;
  PendingException store_failure_;  // as pending_
  WalkSite store_failure_site_;
  WalkEffects effects_;
  std::unordered_map<std::string, std::uint32_t> key_index_;
};

// One walk of |top|, with workers started as work is queued (or, for tests,
// on this thread alone for WalkOptions::solo_nanoseconds first). Runs
// without the interpreter
// lock (|*released|), storing files early (|early|). Null when there was no
// memory for the walk.
std::unique_ptr<BufferingObserver> Walk(FileSystem& file_system,
                                        const std::string& top, bool item_mode,
                                        int depth_limit, EarlyStores* early,
                                        PyThreadState** released,
                                        WalkEnd* end) noexcept {
  std::unique_ptr<BufferingObserver> observer;
  try {
    observer = std::make_unique<BufferingObserver>(
        released, early,
        static_cast<std::size_t>(
            std::max(1L, ZEMB_fast_path_early_store_files)));
    WalkOptions options;
    options.threads = AvailableProcessors();
    options.solo_nanoseconds = ZEMB_fast_path_solo_nanoseconds;
    options.solo_entries = ZEMB_fast_path_solo_entries;
    // The workers are the walk's own and end with it, so their private
    // tables never reach other code.
    options.private_descriptor_tables = true;
    options.depth_limit = depth_limit;
    // A directory a generic walk further up (which called into this one)
    // is inside counts 0, as the generic item_line_count counts it.
    options.walk_path = CurrentWalkPath();
    Walker walker(file_system, *observer, options);
    end->total.reset();
    end->status = item_mode ? walker.CountItem(top, &end->total)
                            : walker.CountDirectory(top, &end->total);
    end->failure = walker.failure();
  } catch (...) {
    end->status = Status::MemoryError();
    end->failure = WalkFailure{};
  }
  return observer;
}

Outcome FastCount(FileSystem& file_system, PyObject* path, bool item_mode,
                  PyObject** result) {
  *result = nullptr;
  PathForm form;
  if (!MayGoFast(path, &form)) return Outcome::kDeclined;
  const std::string_view top = form.bytes();
  const RecursionModel model = RecursionModel::OfThisThread(item_mode);
  if (model.DepthLimit() < 0 || RefusalForeseen(top, model)) {
    return Outcome::kDeclined;
  }
  std::string walked;
  try {
    walked.assign(top);
  } catch (const std::bad_alloc&) {
    return Outcome::kDeclined;
  }

  // Destroyed after the observer, which refers to it.
  EarlyStores early(model, form);
  WalkEnd end;
  PyThreadState* released = PyEval_SaveThread();
  std::unique_ptr<BufferingObserver> observer =
      Walk(file_system, walked, item_mode, model.DepthLimit(), &early,
           &released, &end);
  PyEval_RestoreThread(released);
  if (!observer) {
    PyErr_NoMemory();
    return Outcome::kRaised;
  }
  PendingException pending = observer->TakePending();
  if (PendingException failed = observer->TakeStoreFailure()) {
    // The first failure in walk order: a signal taken later goes with the
    // walk.
    pending = PendingException();
    ++ZEMB_fast_path_walks;
    failed.Restore();
    model.AddEntries(observer->store_failure_site());
    return Outcome::kRaised;
  }
  if (!end.status.ok() && end.failure.depth_limit) {
    // Too deep for the generic path's nest of calls: the generic path
    // takes over, and fails as the host does. What was stored early is
    // taken back first, as if this walk had never run.
    early.TakeBack();
    RememberRefusal(end.failure.path);
    if (!pending) return Outcome::kDeclined;
    // A signal arrived before the walk was handed over: it ends the call
    // before anything is applied.
    pending.Restore();
    model.AddEntries(WalkSite{0, true});
    return Outcome::kRaised;
  }
  ++ZEMB_fast_path_walks;
  return ApplyWalk(model, form, observer->effects(), std::move(pending), end,
                   result);
}

}  // namespace

Outcome FastDirLineCount(FileSystem& file_system, PyObject* dir,
                         PyObject** result) {
  return FastCount(file_system, dir, /*item_mode=*/false, result);
}

Outcome FastItemLineCount(FileSystem& file_system, PyObject* path,
                          PyObject** result) {
  return FastCount(file_system, path, /*item_mode=*/true, result);
}

}  // namespace zemb::module
