#include "module/fast_path_guard.h"

#include <cstring>
#include <memory>
#include <new>

#include "module/host_reads_guard.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/zemb_module.h"

unsigned long ZEMB_fast_path_guard_lookups = 0;

#if ZEMB_PY3

// On 3.x every call takes the generic path for now (see fast_path.cc).
namespace zemb::module {

void CaptureFastPathBaseline() {}
bool MayGoFast(PyObject*) { return false; }

}  // namespace zemb::module

#else

namespace zemb::module {
namespace {

// What initialisation saw. References of our own, so identities stay
// meaningful; released when a later initialisation replaces it.
struct Baseline {
  OwnedRef os;
  // exists, isdir, isfile, join, splitext and every global they read, and
  // os.path, os.stat and os.listdir.
  HostReadsGuard reads;
};

// Never destroyed at exit: the interpreter may be gone by then.
Baseline* g_baseline = nullptr;

PyObject* const* PathFunctionNames() {
  const Names& n = State().names;
  static PyObject* names[5];
  names[0] = n.exists;
  names[1] = n.isdir;
  names[2] = n.isfile;
  names[3] = n.join;
  names[4] = n.splitext;
  return names;
}

bool ModuleNamed(PyObject* object, const char* name) {
  if (object == nullptr || !PyModule_CheckExact(object)) return false;
  const char* actual = PyModule_GetName(object);
  if (actual == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(actual, name) == 0;
}

bool BuiltinNamed(PyObject* object, const char* name) {
  return object != nullptr && PyCFunction_Check(object) &&
         std::strcmp(
             reinterpret_cast<PyCFunctionObject*>(object)->m_ml->ml_name,
             name) == 0;
}

bool FunctionFrom(PyObject* object, const char* module_name) {
  if (object == nullptr || !PyFunction_Check(object)) return false;
  PyObject* name =
      PyDict_GetItemString(PyFunction_GET_GLOBALS(object), "__name__");
  return name != nullptr && PyString_Check(name) &&
         std::strcmp(PyString_AS_STRING(name), module_name) == 0;
}

// True when the walk would meet exactly what initialisation saw. Only
// identity comparisons and lookups of str keys in string-keyed dicts: no
// host code runs, so no borrowed reference outlives its check.
bool NamesUnchanged() {
  const Baseline* b = g_baseline;
  if (b == nullptr) return false;
  ModuleState& state = State();
  const Names& n = state.names;
  if (!StringKeyedDict(state.namespace_) ||
      !StringKeyedDict(PyModule_GetDict(state.builtins))) {
    return false;
  }
  if (PeekName(n.os) != b->os.get() || !b->reads.Holds()) return false;
  if (PeekName(n.item_line_count) != state.own_item_line_count ||
      PeekName(n.dir_line_count) != state.own_dir_line_count) {
    return false;
  }
  PyObject* table = PeekName(n.file_extension_count);
  return table != nullptr && PyDict_CheckExact(table);
}

// The baseline for the module's os as it stands, or nullptr when the fast
// path cannot stand in for it.
std::unique_ptr<Baseline> GatherBaseline() {
  ModuleState& state = State();
  const Names& n = state.names;
  auto b = std::make_unique<Baseline>();
  // Each object is held as soon as it is found: the lookups after it
  // compare keys, which may be host code.
  b->os = OwnedRef::Borrow(PyDict_GetItem(state.namespace_, n.os));
  if (!ModuleNamed(b->os.get(), "os")) return nullptr;
  PyObject* os_dict = PyModule_GetDict(b->os.get());  // lives with os
  OwnedRef os_path = OwnedRef::Borrow(PyDict_GetItem(os_dict, n.path));
  OwnedRef os_stat = OwnedRef::Borrow(PyDict_GetItem(os_dict, n.stat));
  OwnedRef os_listdir = OwnedRef::Borrow(PyDict_GetItem(os_dict, n.listdir));
  if (!ModuleNamed(os_path.get(), "posixpath") ||
      !BuiltinNamed(os_stat.get(), "stat") ||
      !BuiltinNamed(os_listdir.get(), "listdir")) {
    return nullptr;
  }
  PyObject* path_dict = PyModule_GetDict(os_path.get());  // lives with it
  PyObject* const* names = PathFunctionNames();
  const char* homes[5] = {"genericpath", "genericpath", "genericpath",
                          "posixpath", "posixpath"};
  OwnedRef functions[5];
  for (int i = 0; i < 5; ++i) {
    functions[i] = OwnedRef::Borrow(PyDict_GetItem(path_dict, names[i]));
    if (!FunctionFrom(functions[i].get(), homes[i])) return nullptr;
  }
  // The walk reads these names itself; the functions' closure covers what
  // they read in turn (os.stat among it, through genericpath's os).
  HostReadsGuard& reads = b->reads;
  if (!reads.Record(os_dict, n.path) || !reads.Record(os_dict, n.stat) ||
      !reads.Record(os_dict, n.listdir)) {
    return nullptr;
  }
  PyObject* roots[5];
  for (int i = 0; i < 5; ++i) {
    if (!reads.Record(path_dict, names[i])) return nullptr;
    roots[i] = functions[i].get();
  }
  if (!reads.Gather(roots, 5)) return nullptr;
  // The closure must see the functions through the very os the module
  // has: exists, isdir and isfile call os.stat through their module's os.
  PyObject* generic_globals = PyFunction_GET_GLOBALS(functions[0].get());
  if (!StringKeyedDict(generic_globals) ||
      PyDict_GetItem(generic_globals, n.os) != b->os.get()) {
    return nullptr;
  }
  return b;
}

bool PlainPath(PyObject* path) {
  return PyString_CheckExact(path) &&
         std::memchr(PyString_AS_STRING(path), '\0',
                     static_cast<std::size_t>(PyString_GET_SIZE(path))) ==
             nullptr;
}

}  // namespace

void CaptureFastPathBaseline() {
  std::unique_ptr<Baseline> gathered;
  try {
    gathered = GatherBaseline();
  } catch (const std::bad_alloc&) {
    // Without a baseline every call takes the generic path.
  }
  ZEMB_fast_path_guard_lookups = gathered ? gathered->reads.lookups() : 0;
  // The new baseline is in place before the old one's references go:
  // releasing them may run host code, which may call in again.
  std::unique_ptr<Baseline> old(g_baseline);
  g_baseline = gathered.release();
  old.reset();
}

bool MayGoFast(PyObject* path) {
  return PlainPath(path) && !PyThreadState_GET()->use_tracing &&
         NamesUnchanged();
}

}  // namespace zemb::module

#endif  // ZEMB_PY3
