/*
 * Packs arguments into a tuple for PyObject_Call; the host and builtin variants wrap the same two
 * helpers in an UnchargedCall and differ only in the value it is built from. A failed step ends
 * the helper at once with nullptr or -1.
 */
#include "module/host_calls.h"

#include "module/interpreter_state.h"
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

PyObject* CallHostWith1(PyObject* callable, PyObject* arg) {
  // A named local, so it lasts until CallWith1 has returned; an unnamed temporary would be gone
  // before the call began.
  UnchargedCall uncharged(HostCallUncharged(callable));
  return CallWith1(callable, arg);
}

PyObject* CallHostWith2(PyObject* callable, PyObject* a, PyObject* b) {
  UnchargedCall uncharged(HostCallUncharged(callable));
  return CallWith2(callable, a, b);
}

PyObject* CallBuiltinWith1(PyObject* builtin, PyObject* arg) {
  UnchargedCall uncharged(kBuiltinCallsUncharged);
  return CallWith1(builtin, arg);
}

PyObject* CallBuiltinWith2(PyObject* builtin, PyObject* a, PyObject* b) {
  UnchargedCall uncharged(kBuiltinCallsUncharged);
  return CallWith2(builtin, a, b);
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
  // This can run host code and fail with -1 itself; owned drops the reference only afterwards.
  return PyObject_IsTrue(owned.get());
}

}  // namespace zemb::module
