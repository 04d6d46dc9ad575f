#include "module/fast_path_guard.h"

#include <cstring>
#include <memory>
#include <new>

#include "module/function_object.h"
#include "module/host_reads_guard.h"
#include "module/interpreter_state.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/test_knobs.h"

unsigned long ZEMB_fast_path_guard_lookups = 0;

namespace zemb::module {
namespace {

// What the module's initialisation saw. References of our own, so
// identities stay meaningful; kept with the module's state.
struct Baseline final : StatePart {
  OwnedRef os;
  // exists, isdir, isfile, join, splitext and every global they read, and
  // os.path, os.stat and os.listdir.
  HostReadsGuard reads;
};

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
  if (name == nullptr || !IsText(name)) return false;
  const char* text = TextChars(name);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(text, module_name) == 0;
}

// True when the walk would meet exactly what initialisation saw. Only
// identity comparisons and lookups of str keys in string-keyed dicts: no
// host code runs, so no borrowed reference outlives its check.
bool NamesUnchanged() {
  ModuleState& state = State();
  const auto* b = static_cast<const Baseline*>(state.fast_path_baseline.get());
  if (b == nullptr) return false;
  const Names& n = state.names;
  if (!StringKeyedDict(state.namespace_) ||
      !StringKeyedDict(PyModule_GetDict(state.builtins))) {
    return false;
  }
  if (PeekName(n.os) != b->os.get() || !b->reads.Holds()) return false;
  if (!IsOwnFunction(PeekName(n.item_line_count),
                     FunctionKind::kItemLineCount) ||
      !IsOwnFunction(PeekName(n.dir_line_count), FunctionKind::kDirLineCount)) {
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
  PyObject* const names[5] = {n.exists, n.isdir, n.isfile, n.join, n.splitext};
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

}  // namespace

void CaptureFastPathBaseline() {
  std::unique_ptr<Baseline> gathered;
  try {
    gathered = GatherBaseline();
  } catch (const std::bad_alloc&) {
    // Without a baseline every call takes the generic path.
  }
  ZEMB_fast_path_guard_lookups = gathered ? gathered->reads.lookups() : 0;
  State().fast_path_baseline = std::move(gathered);
}

bool MayGoFast(PyObject* path, PathForm* form) {
  // Taking the path may allocate; the checks after it do not.
  return form->Take(path) && !CallsWatched(PyThreadState_GET()) &&
         NamesUnchanged();
}

}  // namespace zemb::module
