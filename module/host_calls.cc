#include "module/host_calls.h"

#include "module/module_state.h"

namespace zemb::module {

PyObject* CallWith1(PyObject* callable, PyObject* arg) {
  OwnedRef args(PyTuple_Pack(1, arg));
  if (!args) return nullptr;
  return PyObject_Call(callable, args.get(), nullptr);
}

PyObject* CallWith2(PyObject* callable, PyObject* a, PyObject* b) {
  OwnedRef args(PyTuple_Pack(2, a, b));
  if (!args) return nullptr;
  return PyObject_Call(callable, args.get(), nullptr);
}

PyObject* GetAttr2(PyObject* object, PyObject* first, PyObject* second) {
  OwnedRef inner(PyObject_GetAttr(object, first));
  if (!inner) return nullptr;
  return PyObject_GetAttr(inner.get(), second);
}

int PrintTuple(PyObject* items) {
  OwnedRef result(PyObject_Call(State().builtin.print, items, nullptr));
  return result ? 0 : -1;
}

int TruthOf(PyObject* object) {
  OwnedRef owned(object);
  if (!owned) return -1;
  return PyObject_IsTrue(owned.get());
}

}  // namespace zemb::module
