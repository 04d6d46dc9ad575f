#include "module/module_state.h"

namespace zemb::module {

ModuleState& State() {
  static ModuleState state;
  return state;
}

PyObject* LookupName(PyObject* name) {
  ModuleState& state = State();
  PyObject* found = PyDict_GetItem(state.namespace_, name);
  if (found != nullptr) {
    Py_INCREF(found);
    return found;
  }
  found = PyObject_GetAttr(state.builtins, name);
  if (found == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined",
                 TextChars(name));
  }
  return found;
}

PyObject* PeekName(PyObject* name) {
  ModuleState& state = State();
  PyObject* found = PyDict_GetItem(state.namespace_, name);
  if (found != nullptr) return found;
  // The builtins module answers attribute lookups from its dictionary.
  return PyDict_GetItem(PyModule_GetDict(state.builtins), name);
}

}  // namespace zemb::module
