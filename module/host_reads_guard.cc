#include "module/host_reads_guard.h"

#include <cstring>

#include "module/interpreter_state.h"

namespace zemb::module {
namespace {

// Values whose use by the functions gathered runs no host code: what
// calling, comparing, hashing or formatting them does is the interpreter's
// own C code, and they cannot be changed in place.
bool InertValue(PyObject* value) {
  if (value == Py_None || PyCFunction_Check(value) ||
      PyBytes_CheckExact(value) || PyUnicode_CheckExact(value) ||
      IsExactInt(value) || PyBool_Check(value) || PyFloat_CheckExact(value)) {
    return true;
  }
  // A type of the interpreter's own (os.error is OSError): its attributes
  // cannot be set from host code.
  return PyType_Check(value) &&
         (reinterpret_cast<PyTypeObject*>(value)->tp_flags &
          Py_TPFLAGS_HEAPTYPE) == 0;
}

}  // namespace

bool StringKeyedDict(PyObject* dict) { return IsStrKeyedDict(dict); }

bool HostReadsGuard::AddDict(PyObject* dict, bool namespace_of_module) {
  if (!StringKeyedDict(dict)) return false;
  bool known = false;
  for (const OwnedRef& held : dicts_) known = known || held.get() == dict;
  if (!known) dicts_.push_back(OwnedRef::Borrow(dict));
  if (namespace_of_module) {
    for (PyObject* held : module_namespaces_) {
      if (held == dict) return true;
    }
    module_namespaces_.push_back(dict);
  }
  return true;
}

bool HostReadsGuard::Lookup(PyObject* dict, PyObject* key, bool record_absent,
                            PyObject** value) {
  for (const Entry& entry : entries_) {
    if (entry.dict.get() == dict && SameText(entry.key.get(), key)) {
      *value = entry.value.get();
      return true;
    }
  }
  if (!AddDict(dict, false)) return false;
  // A string-keyed dict and an exact str key: no host code runs here, and
  // the value found is held before anything else happens.
  PyObject* found = PyDict_GetItem(dict, key);
  *value = found;
  if (found == nullptr && !record_absent) return true;
  entries_.push_back(Entry{OwnedRef::Borrow(dict), OwnedRef::Borrow(key),
                           OwnedRef::Borrow(found)});
  if (found != nullptr) grew_ = true;
  return true;
}

bool HostReadsGuard::Reach(PyObject* value) {
  if (PyModule_Check(value)) {
    // A module's namespace is fixed for its life; the entry that found the
    // module holds it.
    return PyModule_CheckExact(value) &&
           AddDict(PyModule_GetDict(value), /*namespace_of_module=*/true);
  }
  if (!PyFunction_Check(value)) return InertValue(value);
  for (const FunctionParts& parts : functions_) {
    if (parts.function.get() == value) return true;
  }
  PyObject* code = PyFunction_GET_CODE(value);
  PyObject* defaults = PyFunction_GET_DEFAULTS(value);
  // A closure's cells can be rebound behind the function's back.
  if (!PyCode_Check(code) || PyFunction_GET_CLOSURE(value) != nullptr) {
    return false;
  }
  // Keyword-only defaults are one more thing a call reads (none is
  // accepted; Holds checks that none was set since).
  if (FunctionKeywordDefaults(value) != nullptr) return false;
  if (defaults != nullptr) {
    if (!PyTuple_CheckExact(defaults)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults); ++i) {
      if (!InertValue(PyTuple_GET_ITEM(defaults, i))) return false;
    }
  }
  functions_.push_back(FunctionParts{OwnedRef::Borrow(value),
                                     OwnedRef::Borrow(code),
                                     OwnedRef::Borrow(defaults)});
  grew_ = true;
  return true;
}

bool HostReadsGuard::AddNames(PyObject* code, std::vector<PyObject*>* names) {
  const PyCodeObject* c = reinterpret_cast<const PyCodeObject*>(code);
  if (!PyTuple_CheckExact(c->co_names) || !PyTuple_CheckExact(c->co_consts)) {
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_names); ++i) {
    PyObject* name = PyTuple_GET_ITEM(c->co_names, i);
    if (!IsExactText(name)) return false;
    names->push_back(name);
    bool known = false;
    for (const OwnedRef& held : names_) {
      known = known || SameText(held.get(), name);
    }
    if (!known) names_.push_back(OwnedRef::Borrow(name));
  }
  // Code compiled inside the function (lambdas, nested functions, class
  // bodies) loads names of its own.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c->co_consts); ++i) {
    PyObject* constant = PyTuple_GET_ITEM(c->co_consts, i);
    if (PyCode_Check(constant) && !AddNames(constant, names)) return false;
  }
  return true;
}

bool HostReadsGuard::VisitFunction(std::size_t index) {
  // Copied out: the vectors may grow below. The function holds its globals
  // (a read-only attribute) and its code, which holds its name tuples.
  PyObject* function = functions_[index].function.get();
  PyObject* code = functions_[index].code.get();
  PyObject* globals = PyFunction_GET_GLOBALS(function);
  if (!AddDict(globals, /*namespace_of_module=*/true)) return false;

  // A frame takes its builtins from its globals' __builtins__.
  PyObject* builtins_value = nullptr;
  if (!Lookup(globals, builtins_key_.get(), true, &builtins_value) ||
      builtins_value == nullptr) {
    return false;
  }
  PyObject* builtins = builtins_value;
  if (PyModule_CheckExact(builtins_value)) {
    builtins = PyModule_GetDict(builtins_value);
  } else if (!PyDict_CheckExact(builtins_value)) {
    return false;
  }
  if (!AddDict(builtins, /*namespace_of_module=*/false)) return false;
  // The builtins the function reads must be the ones looked up here.
  if (FunctionBuiltinsOtherThan(function, builtins)) return false;

  std::vector<PyObject*> names;
  if (!AddNames(code, &names)) return false;
  for (PyObject* name : names) {
    // A name the globals lack comes from the builtins, until the globals
    // gain it: its absence is recorded too.
    PyObject* value = nullptr;
    if (!Lookup(globals, name, true, &value)) return false;
    if (value == nullptr && !Lookup(builtins, name, true, &value)) {
      return false;
    }
    if (value != nullptr && !Reach(value)) return false;
  }
  return true;
}

bool HostReadsGuard::Record(PyObject* dict, PyObject* key) {
  if (!LearnStrKeyedDicts() || !IsExactText(key)) return false;
  PyObject* value = nullptr;
  return Lookup(dict, key, /*record_absent=*/true, &value);
}

bool HostReadsGuard::Gather(PyObject* const* roots, std::size_t count) {
  if (!LearnStrKeyedDicts()) return false;
  builtins_key_.Reset(NewInternedText("__builtins__"));
  if (!builtins_key_) {
    PyErr_Clear();
    return false;
  }
  // From here on nothing runs host code or allocates host objects.
  for (std::size_t i = 0; i < count; ++i) {
    if (!PyFunction_Check(roots[i]) || !Reach(roots[i])) return false;
  }
  std::size_t visited = 0;
  do {
    grew_ = false;
    while (visited < functions_.size()) {
      if (!VisitFunction(visited++)) return false;
    }
    // An attribute loaded on a module value is one of the names the code
    // loads; which code loads it from which module is not tracked, so
    // every name is looked up in every module namespace reached.
    for (std::size_t d = 0; d < module_namespaces_.size(); ++d) {
      for (std::size_t n = 0; n < names_.size(); ++n) {
        PyObject* dict = module_namespaces_[d];
        PyObject* name = names_[n].get();
        PyObject* value = nullptr;
        if (!Lookup(dict, name, /*record_absent=*/false, &value)) return false;
        if (value != nullptr && !Reach(value)) return false;
      }
    }
  } while (grew_ || visited < functions_.size());
  return true;
}

bool HostReadsGuard::Holds() const {
  for (const OwnedRef& dict : dicts_) {
    if (!StringKeyedDict(dict.get())) return false;
  }
  for (const FunctionParts& parts : functions_) {
    PyObject* function = parts.function.get();
    if (PyFunction_GET_CODE(function) != parts.code.get() ||
        PyFunction_GET_DEFAULTS(function) != parts.defaults.get()) {
      return false;
    }
    if (FunctionKeywordDefaults(function) != nullptr) return false;
  }
  for (const Entry& entry : entries_) {
    if (PyDict_GetItem(entry.dict.get(), entry.key.get()) !=
        entry.value.get()) {
      return false;
    }
  }
  return true;
}

}  // namespace zemb::module
