// initZEMB: the module's initialisation, in the order of its namespace.

#include "module/zemb_module.h"

#include <cstdio>
#include <cstring>

#include "module/fast_path_guard.h"
#include "module/function_object.h"
#include "module/host_errors.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/python.h"
#include "module/traceback_entry.h"

int ZEMB_module_is_main = 0;

namespace zemb::module {
namespace {

// The level of a plain "import name": -1 on 2.7 (relative to the enclosing
// package first, then absolute), 0 on 3.x (absolute only).
constexpr long kImportLevel = ZEMB_PY3 ? 0 : -1;

// The build's host version against the running one. A mismatch is a
// RuntimeWarning, which the host's filters may turn into an exception
// (then -1).
int CheckHostVersion() {
  char built[kVersionTextSize];
  char running[kVersionTextSize];
  if (HostVersionMatches(built, running)) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match "
                "runtime version %s",
                built, "ZEMB", running);
  return PyErr_WarnEx(nullptr, message, 1);
}

PyObject* Text(const char* text) { return NewText(text); }

int MakeNames(Names* names) {
#define ZEMB_INTERN(field, text)        \
  names->field = NewInternedText(text); \
  if (names->field == nullptr) return -1;
  ZEMB_MODULE_NAMES(ZEMB_INTERN)
#undef ZEMB_INTERN
  return 0;
}

int MakeTexts(Texts* texts) {
#define ZEMB_TEXT(field, text) \
  texts->field = Text(text);   \
  if (texts->field == nullptr) return -1;
  ZEMB_MODULE_TEXTS(ZEMB_TEXT)
#undef ZEMB_TEXT
  return 0;
}

int TakeBuiltin(PyObject* builtins, const char* name, PyObject** slot) {
  *slot = PyObject_GetAttrString(builtins, name);
  if (*slot != nullptr) return 0;
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
  return -1;
}

int MakeTuples(ModuleState& state) {
  const Texts& t = state.texts;
  ConstantTuples& tuples = state.tuples;
  struct Single {
    PyObject** slot;
    PyObject* item;
  } singles[] = {
      {&tuples.print_empty, state.empty_string},
      {&tuples.print_example_windows, t.example_windows},
      {&tuples.print_example_posix, t.example_posix},
      {&tuples.print_banner, t.banner},
      {&tuples.print_double_rule, t.double_rule},
      {&tuples.print_single_rule, t.single_rule},
      {&tuples.print_closing_rule, t.closing_rule},
      {&tuples.prompt, t.prompt},
      {&tuples.split_at_comma, t.comma},
  };
  for (const Single& single : singles) {
    *single.slot = PyTuple_Pack(1, single.item);
    if (*single.slot == nullptr) return -1;
  }
  tuples.header_items =
      PyTuple_Pack(5, t.header_sno, t.header_extension, t.header_files,
                   t.header_lines, t.header_size);
  if (tuples.header_items == nullptr) return -1;
  tuples.units = PyTuple_New(kSizeUnitCount);
  if (tuples.units == nullptr) return -1;
  for (int i = 0; i < kSizeUnitCount; ++i) {
    PyObject* unit = NewText(kSizeUnits[i]);
    if (unit == nullptr) return -1;
    PyTuple_SET_ITEM(tuples.units, i, unit);
  }
  return 0;
}

// __import__(name, namespace, {}, [], level) with the __import__ the
// builtins hold now, bound in the namespace right after.
int ImportAndBind(ModuleState& state, PyObject* name) {
  OwnedRef import(PyObject_GetAttr(state.builtins, state.names.dunder_import));
  if (!import) return -1;
  OwnedRef locals(PyDict_New());
  OwnedRef from_list(PyList_New(0));
  OwnedRef level(NewInt(kImportLevel));
  if (!locals || !from_list || !level) return -1;
  OwnedRef imported(PyObject_CallFunctionObjArgs(
      import.get(), name, state.namespace_, locals.get(), from_list.get(),
      level.get(), nullptr));
  if (!imported) return -1;
  return PyDict_SetItem(state.namespace_, name, imported.get());
}

int BindFunction(ModuleState& state, FunctionKind kind, PyObject* name) {
  OwnedRef function(NewFunction(kind, nullptr));
  if (!function) return -1;
  return PyDict_SetItem(state.namespace_, name, function.get());
}

int BindNewDict(ModuleState& state, PyObject* name) {
  OwnedRef dict(PyDict_New());
  if (!dict) return -1;
  return PyDict_SetItem(state.namespace_, name, dict.get());
}

// Runs init when __name__, looked up now, equals "__main__": the module
// started as the main program runs its dialogue while it is imported.
int RunWhenMain(ModuleState& state) {
  OwnedRef name(LookupName(state.names.dunder_name));
  if (!name) return -1;
  const int is_main =
      PyObject_RichCompareBool(name.get(), state.names.dunder_main, Py_EQ);
  if (is_main <= 0) return is_main;
  OwnedRef init(LookupName(state.names.init));
  if (!init) return -1;
  OwnedRef result(PyObject_Call(init.get(), state.empty_tuple, nullptr));
  return result ? 0 : -1;
}

// Fills |state| for |module|, a new module object, and binds its names.
int Initialise(ModuleState& state, PyObject* module) {
  state.empty_tuple = PyTuple_New(0);
  state.empty_string = NewText("");
  if (state.empty_tuple == nullptr || state.empty_string == nullptr) return -1;
  if (ReadyFunctionType() != 0) return -1;

  state.namespace_ = PyModule_GetDict(module);
  if (state.namespace_ == nullptr) return -1;
  Py_INCREF(state.namespace_);

  state.builtins = PyImport_AddModule(kBuiltinsModuleName);
  if (state.builtins == nullptr) return -1;
  Py_INCREF(state.builtins);
  if (PyObject_SetAttrString(module, "__builtins__", state.builtins) != 0) {
    return -1;
  }

  // Made by running code in the host's language, so that calling it runs
  // such code too.
  OwnedRef globals(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__",
                                       state.builtins) != 0) {
    return -1;
  }
  state.do_nothing =
      PyRun_String("lambda: None", Py_eval_input, globals.get(), globals.get());
  if (state.do_nothing == nullptr) return -1;

  if (MakeNames(&state.names) != 0 || MakeTexts(&state.texts) != 0) return -1;
  state.float_1024 = PyFloat_FromDouble(1024.0);
  state.int_0 = NewInt(0);
  state.int_1 = NewInt(1);
  state.int_2 = NewInt(2);
  if (!state.float_1024 || !state.int_0 || !state.int_1 || !state.int_2) {
    return -1;
  }

  if (ZEMB_module_is_main != 0 &&
      PyObject_SetAttrString(module, "__name__", state.names.dunder_main) !=
          0) {
    return -1;
  }

#define ZEMB_TAKE(field, text)                                        \
  if (TakeBuiltin(state.builtins, text, &state.builtin.field) != 0) { \
    return -1;                                                        \
  }
  ZEMB_MODULE_BUILTINS(ZEMB_TAKE)
#undef ZEMB_TAKE
  const Names& n = state.names;

  if (MakeTuples(state) != 0) return -1;
  if (ReadyCaptureRecordType() != 0) return -1;

  if (ImportAndBind(state, n.time) != 0 || ImportAndBind(state, n.os) != 0 ||
      ImportAndBind(state, n.sys) != 0) {
    return -1;
  }
  CaptureFastPathBaseline();

  if (BindNewDict(state, n.file_extension_count) != 0) return -1;
  if (BindFunction(state, FunctionKind::kItemLineCount, n.item_line_count) !=
          0 ||
      BindFunction(state, FunctionKind::kConvertBytes, n.convert_bytes) != 0 ||
      BindFunction(state, FunctionKind::kDirLineCount, n.dir_line_count) != 0 ||
      BindFunction(state, FunctionKind::kInit, n.init) != 0) {
    return -1;
  }

  if (RunWhenMain(state) != 0) return -1;
  return BindNewDict(state, n.dunder_test);
}

// Initialises |module| with a new state of its own, which it holds in
// *slot; 0, or -1 with the failure pending.
// REQUIRES: the host's version was checked (CheckHostVersion).
int InitialiseModule(PyObject* module, PyObject** slot) {
  OwnedRef state_object(NewStateObject());
  if (!state_object) return -1;
  ModuleState& state = StateOf(state_object.get());
  CurrentState current(state);
  *slot = state_object.release();
  int failed;
  try {
    failed = Initialise(state, module);
  } catch (...) {
    SetErrorFromCurrentException();
    failed = -1;
  }
  if (failed != 0 && state.namespace_ != nullptr && PyErr_Occurred()) {
    AddTracebackEntry(TracebackName::kModuleInit);
  }
  return failed;
}

using Entry = ModuleEntry<CheckHostVersion, InitialiseModule>;

}  // namespace
}  // namespace zemb::module

extern "C" ZEMB_MODULE_EXPORT zemb::module::ModuleInitResult ZEMB_MODULE_INIT(
    void) {
  return zemb::module::Entry::Init();
}
