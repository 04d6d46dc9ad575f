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

// Does the host's own code call the builtins the module took at
// initialisation (open, sum) without a charge of the recursion guard? 3.11's
// specialised call instructions skip it; C code's calls are charged.
inline constexpr bool kBuiltinCallsUncharged =
    PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000;

// Does the host's own code call |callable| without charging the call
// itself (a function in its language is then charged for its frame
// alone)? 2.7's eval loop calls its functions, methods and builtin
// functions directly, where a call from C (PyObject_Call) is charged as
// well; 3.x charges both alike.
inline bool HostCallUncharged(PyObject* callable) {
#if ZEMB_PY3
  (void)callable;
  return false;
#else
  return PyFunction_Check(callable) || PyCFunction_Check(callable) ||
         PyMethod_Check(callable);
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

// How many nested calls below its caller's depth the host's own
// `with open(path, "rb") as f: len(f.readlines())` reaches, as measured
// against each version (readlines, the extend of its list by the file,
// and the buffered reads each line makes): 6 on 3.8, 5 on 3.9 to 3.11.
// The generic path counts the lines natively and checks for that much
// room instead (RoomForCalls), so that a count at the limit fails there
// as the host's code does. 2.7's file object reads its lines without a
// call; from 3.12 only frames of functions in the host's language are
// charged against the limit.
#if ZEMB_PY3 && PY_VERSION_HEX < 0x03090000
inline constexpr int kReadLinesCalls = 6;
#elif ZEMB_PY3 && PY_VERSION_HEX < 0x030C0000
inline constexpr int kReadLinesCalls = 5;
#else
inline constexpr int kReadLinesCalls = 0;
#endif

// Does a collection that an allocation starts wait until the host next
// runs code in its language (from 3.12), rather than run in the
// allocation?
inline constexpr bool kCollectionsWaitForCode = PY_VERSION_HEX >= 0x030C0000;

// False with the host's RecursionError when |calls| more nested calls
// would pass the recursion limit (none are made).
inline bool RoomForCalls(int calls) {
  if (calls <= 0) return true;
  if (RecursionDepth(PyThreadState_Get()) + calls <= Py_GetRecursionLimit()) {
    return true;
  }
  PyErr_SetString(RecursionErrorType(),
                  "maximum recursion depth exceeded while calling a Python "
                  "object");
  return false;
}

// Gives back one charge of the recursion guard for its life, when
// |uncharged|: a call the module makes that the host's own code would
// make without the charge the call takes.
class UnchargedCall final {
 public:
  explicit UnchargedCall(bool uncharged)
      : thread_(uncharged ? PyThreadState_Get() : nullptr) {
    if (thread_ != nullptr) {
      SetRecursionDepth(thread_, RecursionDepth(thread_) - 1);
    }
  }
  UnchargedCall(const UnchargedCall&) = delete;
  UnchargedCall& operator=(const UnchargedCall&) = delete;
  ~UnchargedCall() {
    if (thread_ != nullptr) {
      SetRecursionDepth(thread_, RecursionDepth(thread_) + 1);
    }
  }

 private:
  PyThreadState* thread_;
};

}  // namespace zemb::module

#endif  // ZEMB_MODULE_INTERPRETER_STATE_H_
