// Small helpers for calling host objects the way the logic describes:
// every call goes through PyObject_Call, so it passes the host's recursion
// guard exactly as a call from host code would.

#ifndef ZEMB_MODULE_HOST_CALLS_H_
#define ZEMB_MODULE_HOST_CALLS_H_

#include "module/owned_ref.h"
#include "module/python.h"

namespace zemb::module {

// callable(arg): a new reference, or nullptr with the exception set.
PyObject* CallWith1(PyObject* callable, PyObject* arg);
// callable(a, b).
PyObject* CallWith2(PyObject* callable, PyObject* a, PyObject* b);

// callable(arg) and callable(a, b) for what the logic calls through a
// name it looks up (os.path.isdir, os.stat, item_line_count...), charged
// to the recursion guard as the host's own code would charge that call
// (HostCallUncharged).
PyObject* CallHostWith1(PyObject* callable, PyObject* arg);
PyObject* CallHostWith2(PyObject* callable, PyObject* a, PyObject* b);

// The same for a builtin function taken at initialisation (open, sum),
// which the host's own code calls without passing the recursion guard on
// 3.11 (its specialised call instructions skip it): the charge this call
// takes is given back for its time there, so that nested counts reach the
// limit where the same code in the host's language does.
PyObject* CallBuiltinWith1(PyObject* builtin, PyObject* arg);
PyObject* CallBuiltinWith2(PyObject* builtin, PyObject* a, PyObject* b);

// getattr(getattr(object, first), second): "os.path.exists" and the like.
PyObject* GetAttr2(PyObject* object, PyObject* first, PyObject* second);

// The builtin print taken at initialisation, with |items| as its
// positional items. 0, or -1 with the exception set.
int PrintTuple(PyObject* items);

// print(*items) with the builtin print: 0, or -1 with the exception set.
template <typename... Items>
int PrintItems(Items*... items) {
  OwnedRef tuple(PyTuple_Pack(sizeof...(items), items...));
  return tuple ? PrintTuple(tuple.get()) : -1;
}

// The host's truth of |object|: 1, 0, or -1 with the exception set. Takes
// over the reference |object| (which may be nullptr after a failed call).
int TruthOf(PyObject* object);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_HOST_CALLS_H_
