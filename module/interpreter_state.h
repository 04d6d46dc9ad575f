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

// --- dicts whose keys are all exact str ---

#if !ZEMB_PY3
// 2.7: the lookup every new dict starts with, which compares exact str keys
// with C code only; a dict leaves it for good once any other key is
// stored.
using DictLookup = PyDictEntry* (*)(PyDictObject*, PyObject*, long);
inline DictLookup g_string_lookup = nullptr;
#endif

// Learns what IsStrKeyedDict needs from a fresh dict; it allocates, so it
// runs before any borrowed reference is taken. False when it cannot (out
// of memory, or a 3.x whose dicts are not laid out as expected): every
// dict then counts as not str-keyed.
inline bool LearnStrKeyedDicts() {
#if ZEMB_PY3
  return ZembLearnDictKinds() == 0;
#else
  if (g_string_lookup != nullptr) return true;
  PyObject* fresh = PyDict_New();
  if (fresh == nullptr) {
    PyErr_Clear();
    return false;
  }
  g_string_lookup = reinterpret_cast<PyDictObject*>(fresh)->ma_lookup;
  Py_DECREF(fresh);
  return true;
#endif
}

// Is |dict| an exact dict whose keys are all exact str, so that a lookup
// of an exact str key compares in C only? Runs no host code.
inline bool IsStrKeyedDict(PyObject* dict) {
#if ZEMB_PY3
  return ZembStrKeyedDict(dict) != 0;
#else
  return g_string_lookup != nullptr && dict != nullptr &&
         PyDict_CheckExact(dict) &&
         reinterpret_cast<PyDictObject*>(dict)->ma_lookup == g_string_lookup;
#endif
}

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

// The generic path's nest of calls as each version's recursion guard
// charges it (recursion_model.h): the peak above a directory's
// dir_line_count reached while counting one of its entries, and the calls
// each level adds.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int kEntryPeak = 4;
inline constexpr int kCallsPerLevel = 3;
// The guard's other count, of nested calls through C, against a bound the
// host fixes: the generic path's sum and the per-entry step, which map
// calls from C, take two a level; what an entry's count calls below them
// takes no more than kCEntryPeak (a bound with room to spare: the fast
// path gives up a little early rather than late).
inline constexpr int kCEntryPeak = 16;
inline constexpr int kCCallsPerLevel = 2;
#elif PY_VERSION_HEX >= 0x030B0000
// item_line_count +2, the room its count of a file's lines checks for
// (kReadLinesCalls) +7.
inline constexpr int kEntryPeak = 2 + kReadLinesCalls;
inline constexpr int kCallsPerLevel = 3;
#elif ZEMB_PY3
// item_line_count +3, the room for a file's lines +8 (+9 on 3.8).
inline constexpr int kEntryPeak = 3 + kReadLinesCalls;
inline constexpr int kCallsPerLevel = 4;
#else
inline constexpr int kEntryPeak = 6;
inline constexpr int kCallsPerLevel = 4;
#endif
inline constexpr bool kCCallsCounted = PY_VERSION_HEX >= 0x030C0000;
#if PY_VERSION_HEX < 0x030C0000
inline constexpr int kCEntryPeak = 0;  // no such count
inline constexpr int kCCallsPerLevel = 1;
#endif

// How many more nested calls through C the host allows (3.12 and later:
// its second count); 0 before.
inline int CCallsLeft(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030C0000
  return thread->c_recursion_remaining;
#else
  (void)thread;
  return 0;
#endif
}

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

// From 3.12 on the host counts the frames of functions written in its own
// language against the recursion limit (sys.getrecursionlimit()), apart
// from the calls made through C, which have a fixed limit of their own. A
// call of one of these functions stands for a call of such a function: it
// takes one frame from the recursion limit, and the C call that the
// caller's machinery charged for it is given back, except for the
// per-entry step, which the host's map calls from C as it calls a lambda.
// Before 3.12 the call's own charge stands for the frame, and HostFrame
// does nothing.
#if PY_VERSION_HEX >= 0x030C0000
class HostFrame final {
 public:
  HostFrame() = default;
  HostFrame(const HostFrame&) = delete;
  HostFrame& operator=(const HostFrame&) = delete;
  ~HostFrame() {
    if (thread_ == nullptr) return;
    ++thread_->py_recursion_remaining;
    if (called_from_code_) --thread_->c_recursion_remaining;
  }

  // False with the host's RecursionError when no frame is left.
  bool Enter(bool called_from_code) {
    PyThreadState* thread = PyThreadState_Get();
    if (thread->py_recursion_remaining <= 0) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
      return false;
    }
    --thread->py_recursion_remaining;
    called_from_code_ = called_from_code;
    if (called_from_code_) ++thread->c_recursion_remaining;
    thread_ = thread;
    return true;
  }

 private:
  PyThreadState* thread_ = nullptr;
  bool called_from_code_ = false;
};
#else
class HostFrame final {
 public:
  bool Enter(bool called_from_code) {
    (void)called_from_code;
    return true;
  }
};
#endif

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
