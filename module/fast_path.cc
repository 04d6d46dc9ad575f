#include "module/fast_path.h"

#include <time.h>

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
#include "system/posix_file_system.h"
#include "module/fast_path_guard.h"
#include "module/fast_results.h"
#include "module/recursion_model.h"
#include "module/walk_path.h"
#include "module/zemb_module.h"

unsigned long ZEMB_fast_path_walks = 0;
// Most calls count small trees, for which starting the parallel walk's
// workers (about 0.15 ms) costs more than the walk itself.
long ZEMB_fast_path_solo_nanoseconds = 3 * 1000 * 1000;

namespace zemb::module {
namespace {

// How often the walk takes the interpreter lock back to let the host
// handle signals: often enough that Ctrl-C feels immediate.
constexpr std::int64_t kSignalCheckNanoseconds = 50 * 1000 * 1000;

std::int64_t MonotonicNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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
// lock back now and then to let the host handle signals.
class BufferingObserver final : public WalkObserver {
 public:
  explicit BufferingObserver(PyThreadState** released)
      : released_(released), last_check_(MonotonicNanoseconds()) {}

  // A file whose effect cannot be kept (out of memory) stops the walk with
  // a MemoryError there: the effects before it are all kept.
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    return Guarded([&] {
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
  }

  Status OnMissingDirectory(std::string_view path) override {
    return Guarded([&] {
      ReserveOneMore(effects_.events);
      effects_.missing.emplace_back(path);
      effects_.events.push_back(
          Event{false, site(),
                static_cast<std::uint32_t>(effects_.missing.size() - 1), 0, 0});
      return Status();
    });
  }

  // Stops the walk (as if interrupted, but without a host exception) once
  // the monotonic clock passes |deadline|.
  void StopAt(std::int64_t deadline) { deadline_ = deadline; }
  bool out_of_time() const { return out_of_time_; }

  bool InterruptRequested() override {
    if (interrupted_ || out_of_time_) return true;
    const std::int64_t now = MonotonicNanoseconds();
    if (deadline_ != 0 && now >= deadline_) {
      out_of_time_ = true;
      return true;
    }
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

 private:
  PyThreadState** released_;
  std::int64_t last_check_;
  std::int64_t deadline_ = 0;
  bool out_of_time_ = false;
  bool interrupted_ = false;
  PendingException pending_;  // released under the lock (see FastCount)
  WalkEffects effects_;
  std::unordered_map<std::string, std::uint32_t> key_index_;
};

// One walk of |top|, on this thread alone for a few milliseconds first;
// only a tree it cannot finish in that time is walked again, from the
// start, in parallel. Nothing has been applied to the host when the first
// attempt is dropped. Runs without the interpreter lock (|*released|).
// Null when there was no memory for the walk.
std::unique_ptr<BufferingObserver> Walk(const std::string& top, bool item_mode,
                                        int depth_limit,
                                        PyThreadState** released,
                                        WalkEnd* end) noexcept {
  std::unique_ptr<BufferingObserver> observer;
  const int processors = AvailableProcessors();
  const long solo_nanoseconds = ZEMB_fast_path_solo_nanoseconds;
  try {
    PosixFileSystem file_system;
    for (int threads : {1, processors}) {
      const bool last_attempt = threads == processors;
      if (!last_attempt && solo_nanoseconds <= 0) continue;
      observer.reset();  // an attempt that ran out of time holds no exception
      observer = std::make_unique<BufferingObserver>(released);
      if (!last_attempt) {
        observer->StopAt(MonotonicNanoseconds() + solo_nanoseconds);
      }
      WalkOptions options;
      options.threads = threads;
      // The workers end with the walk (unless something else in the
      // process uses the task library), so their private tables never
      // reach other code.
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
      // An attempt that ran out of time has no host exception with it (a
      // signal would have stopped it first), so dropping it here, without
      // the lock, is safe.
      if (last_attempt || !observer->out_of_time() ||
          (!end->status.ok() && end->failure.depth_limit)) {
        break;
      }
    }
  } catch (...) {
    end->status = Status::MemoryError();
    end->failure = WalkFailure{};
  }
  return observer;
}

Outcome FastCount(PyObject* path, bool item_mode, PyObject** result) {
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

  WalkEnd end;
  PyThreadState* released = PyEval_SaveThread();
  std::unique_ptr<BufferingObserver> observer =
      Walk(walked, item_mode, model.DepthLimit(), &released, &end);
  PyEval_RestoreThread(released);
  if (!observer) {
    PyErr_NoMemory();
    return Outcome::kRaised;
  }
  PendingException pending = observer->TakePending();
  if (!end.status.ok() && end.failure.depth_limit) {
    // Too deep for the generic path's nest of calls: the generic path
    // takes over, and fails as the host does.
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

Outcome FastDirLineCount(PyObject* dir, PyObject** result) {
  return FastCount(dir, /*item_mode=*/false, result);
}

Outcome FastItemLineCount(PyObject* path, PyObject** result) {
  return FastCount(path, /*item_mode=*/true, result);
}

}  // namespace zemb::module
