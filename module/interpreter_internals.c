/* What only CPython 3's internal state tells: the few facts the fast path
 * needs to prove that host code cannot tell it from the generic path, and
 * that the public API does not expose. Compiled as C, against the internal
 * headers of the very interpreter the module is built for (they do not
 * compile as C++), so each version reads its own layout. On 2.7 the file
 * is empty: the 2.7 fast path reads the public structures directly. */

#include <patchlevel.h>

#if PY_MAJOR_VERSION >= 3

#define Py_BUILD_CORE 1
#include <Python.h>
#if PY_VERSION_HEX >= 0x03090000
#include "internal/pycore_interp.h"
#include "internal/pycore_runtime.h"
#else
#include "internal/pycore_pystate.h"
#endif
#if PY_VERSION_HEX >= 0x030B0000
#include "internal/pycore_dict.h"
#endif

#include "module/interpreter_internals.h"

int ZembAuditHooksInstalled(void) {
  PyInterpreterState* interp = PyThreadState_Get()->interp;
#if PY_VERSION_HEX >= 0x030C0000
  if (_PyRuntime.audit_hooks.head != NULL) return 1;
#else
  if (_PyRuntime.audit_hook_head != NULL) return 1;
#endif
  return interp->audit_hooks != NULL && PyList_Check(interp->audit_hooks) &&
         PyList_GET_SIZE(interp->audit_hooks) > 0;
}

int ZembMonitoringInUse(void) {
#if PY_VERSION_HEX >= 0x030C0000
  PyInterpreterState* interp = PyThreadState_Get()->interp;
  for (int tool = 0; tool < PY_MONITORING_TOOL_IDS; ++tool) {
    if (interp->monitoring_tool_names[tool] != NULL) return 1;
  }
#endif
  return 0;
}

#if PY_VERSION_HEX < 0x030B0000
/* Before 3.11 a dict's keys object starts with its reference count, its
 * size and the lookup function it uses; the two lookups kept for dicts
 * that have only ever held exact str keys compare those keys in C. The
 * values are learnt from fresh dicts, which also checks the layout: the
 * general lookup a dict with an int key takes must differ from both. */
struct KeysPrefix {
  Py_ssize_t refcnt;
  Py_ssize_t size;
  void* lookup;
};

static void* g_str_lookup = NULL;
static void* g_str_lookup_with_dummies = NULL;

static void* LookupOf(PyObject* dict) {
  return ((struct KeysPrefix*)((PyDictObject*)dict)->ma_keys)->lookup;
}

int ZembLearnDictKinds(void) {
  if (g_str_lookup != NULL) return 0;
  PyObject* name = PyUnicode_InternFromString("ZEMB");
  PyObject* number = PyLong_FromLong(1);
  PyObject* strs = PyDict_New();
  PyObject* general = PyDict_New();
  int result = -1;
  if (name != NULL && number != NULL && strs != NULL && general != NULL &&
      PyDict_SetItem(strs, name, number) == 0 &&
      PyDict_SetItem(general, number, number) == 0) {
    void* fresh = LookupOf(strs);
    if (PyDict_DelItem(strs, name) == 0) {
      void* with_dummies = LookupOf(strs);
      void* other = LookupOf(general);
      if (other != fresh && other != with_dummies) {
        g_str_lookup = fresh;
        g_str_lookup_with_dummies = with_dummies;
        result = 0;
      }
    }
  }
  Py_XDECREF(name);
  Py_XDECREF(number);
  Py_XDECREF(strs);
  Py_XDECREF(general);
  PyErr_Clear();
  return result;
}

int ZembStrKeyedDict(PyObject* dict) {
  if (g_str_lookup == NULL || dict == NULL || !PyDict_CheckExact(dict)) {
    return 0;
  }
  void* lookup = LookupOf(dict);
  return lookup == g_str_lookup || lookup == g_str_lookup_with_dummies;
}

#else

int ZembLearnDictKinds(void) { return 0; }

int ZembStrKeyedDict(PyObject* dict) {
  return dict != NULL && PyDict_CheckExact(dict) &&
         DK_IS_UNICODE(((PyDictObject*)dict)->ma_keys);
}

#endif

#else
typedef int ZembNoInternalsOn2; /* a translation unit may not be empty */
#endif /* PY_MAJOR_VERSION >= 3 */
