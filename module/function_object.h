// The module's function objects and the capture record of dir_line_count.
//
// Towards host code a function object behaves as the host's ordinary
// functions do: __name__, __qualname__, __doc__ and __module__ can be read
// and replaced, each object has an attribute dictionary of its own, the
// module namespace is its __globals__, it binds as a method when put in a
// class, and it compares and hashes by identity. A call with the wrong
// shape is refused with the TypeError the host gives for built-in
// functions, naming the function by the name it was defined with, before
// any of its logic runs. A failure that leaves the function gains the
// function's traceback entry.

#ifndef ZEMB_MODULE_FUNCTION_OBJECT_H_
#define ZEMB_MODULE_FUNCTION_OBJECT_H_

#include "module/function_kinds.h"
#include "module/python.h"

namespace zemb::module {

// The object fields the collector must see, listed once: they drive
// traverse and clear.
#define ZEMB_FUNCTION_OBJECT_FIELDS(X) \
  X(name)                              \
  X(qualname)                          \
  X(module)                            \
  X(doc)                               \
  X(dict)                              \
  X(globals)                           \
  X(closure)                           \
  X(state)

struct FunctionObject {
  PyObject_HEAD
#define ZEMB_DECLARE(field) PyObject* field;
      ZEMB_FUNCTION_OBJECT_FIELDS(ZEMB_DECLARE)
#undef ZEMB_DECLARE
          PyObject* weakreflist;
  FunctionKind kind;
};

// The capture record of one dir_line_count call: its only field is the
// directory argument, which the per-entry step reads when it runs.
struct CaptureRecord {
  PyObject_HEAD PyObject* dir;
};

// PyType_Ready for each type. 0, or -1 with the exception set.
int ReadyFunctionType();
int ReadyCaptureRecordType();

// A new function object of |kind| whose globals are the namespace of the
// module whose state is current (State()), and which runs with that state.
// |closure| (the capture record, for the per-entry step; else nullptr) is
// referenced, not copied.
PyObject* NewFunction(FunctionKind kind, PyObject* closure);

// Is |object| the function of |kind| that the current module's
// initialisation bound (State()), and not a replacement host code bound
// under its name? Only a type test and identity comparisons.
bool IsOwnFunction(PyObject* object, FunctionKind kind);

// A new capture record holding |dir|.
PyObject* NewCaptureRecord(PyObject* dir);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FUNCTION_OBJECT_H_
