// The parts of the host's thread state the fast path reads and sets: the
// recursion guard's count and whether anything watches the calls. Each
// version keeps them in other fields; this header is where that is said.

#ifndef ZEMB_MODULE_INTERPRETER_STATE_H_
#define ZEMB_MODULE_INTERPRETER_STATE_H_

#include "module/python.h"

#if ZEMB_PY3
#include "module/interpreter_internals.h"
#endif

namespace zemb::module {

// Would host code see the calls the generic path makes? A trace or profile
// function is set on this thread, or (3.x) an audit hook is installed,
// which sees the host's os.listdir and open, or (3.12 and later) a
// sys.monitoring tool is registered.
inline bool CallsWatched(PyThreadState* thread) {
#if !ZEMB_PY3
  return thread->use_tracing != 0;
#else
#if PY_VERSION_HEX >= 0x030C0000
  if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr ||
      ZembMonitoringInUse() != 0) {
    return true;
  }
#elif PY_VERSION_HEX >= 0x030A0000
  if (thread->cframe->use_tracing != 0) return true;
#else
  if (thread->use_tracing != 0) return true;
#endif
  return ZembAuditHooksInstalled() != 0;
#endif
}

// The recursion guard's count on this thread: how many nested calls it
// has charged (the frames of functions in the host's language, on 3.12
// and later), against the limit sys.getrecursionlimit() sets.
inline int RecursionDepth(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030C0000
  return thread->py_recursion_limit - thread->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
  return thread->recursion_limit - thread->recursion_remaining;
#else
  return thread->recursion_depth;
#endif
}

inline void SetRecursionDepth(PyThreadState* thread, int depth) {
#if PY_VERSION_HEX >= 0x030C0000
  thread->py_recursion_remaining = thread->py_recursion_limit - depth;
#elif PY_VERSION_HEX >= 0x030B0000
  thread->recursion_remaining = thread->recursion_limit - depth;
#else
  thread->recursion_depth = depth;
#endif
}

// Sets the depth for the life of the object and restores the caller's at
// the end, however that comes.
class ScopedRecursionDepth final {
 public:
  explicit ScopedRecursionDepth(PyThreadState* thread)
      : thread_(thread), saved_(RecursionDepth(thread)) {}
  ScopedRecursionDepth(const ScopedRecursionDepth&) = delete;
  ScopedRecursionDepth& operator=(const ScopedRecursionDepth&) = delete;
  ~ScopedRecursionDepth() { SetRecursionDepth(thread_, saved_); }

  void Set(int depth) { SetRecursionDepth(thread_, depth); }

 private:
  PyThreadState* thread_;
  int saved_;
};

}  // namespace zemb::module

#endif  // ZEMB_MODULE_INTERPRETER_STATE_H_
