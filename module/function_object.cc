/*
 * Implements the callable objects through which the host runs the module's functions, and the
 * small record a per-entry step keeps as its closure. NewFunction fills an object from the traits
 * of its kind and ties it to the current module state. A call then goes through FunctionCall,
 * which checks the arguments, enters a host frame, makes the function's own state current and
 * hands over to Dispatch. Both types are static and collected, so each must be readied before its
 * first object is made.
 */
#include "module/function_object.h"

#include <cstddef>

#include "module/host_errors.h"
#include "module/interpreter_state.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/traceback_entry.h"

namespace zemb::module {
namespace {

// Shared by all module states in the process; what belongs to one state is reached through the
// object's state field.
PyTypeObject g_function_type = {};
PyTypeObject g_capture_record_type = {};

FunctionObject* AsFunction(PyObject* object) {
  return reinterpret_cast<FunctionObject*>(object);
}

PyObject* FunctionCall(PyObject* callable, PyObject* args, PyObject* kwargs) {
  FunctionObject* self = AsFunction(callable);
  const FunctionTraits& traits = TraitsOf(self->kind);
  // The shapes and texts of the host's PyCFunction_Call for METH_O and
  // METH_NOARGS functions: keywords are refused first, then the count.
  if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments",
                 traits.name);
    return nullptr;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  PyObject* arg = nullptr;
  if (traits.one_argument) {
    if (count != 1) {
      PyErr_Format(PyExc_TypeError,
                   "%.200s() takes exactly one argument (%zd given)",
                   traits.name, count);
      return nullptr;
    }
    // Borrowed from args, which the caller holds for the whole call; that is why only self gets a
    // reference of its own below.
    arg = PyTuple_GET_ITEM(args, 0);
  } else if (count != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                 traits.name, count);
    return nullptr;
  }
  // Refused before the function starts, so without its traceback entry, as
  // the host refuses a frame it has no room for.
  HostFrame frame;
  if (!frame.Enter(self->kind != FunctionKind::kPerEntryStep)) return nullptr;
  if (self->state == nullptr) {
    // Only a function the collector has cleared, reached by host code
    // while its cycle was being freed.
    PyErr_SetString(PyExc_SystemError, "ZEMB: function of a freed module");
    return nullptr;
  }
  // The function object and its argument must outlive the call even when
  // host code rebinds or deletes them meanwhile; the function holds its
  // module's state.
  Py_INCREF(self);
  PyObject* result = nullptr;
  {
    // Code under Dispatch finds its module through State(), so the function's own state has to be
    // current first. The block ends before Py_DECREF(self), which may drop the last reference to
    // that state.
    CurrentState current(StateOf(self->state));
    // A C++ exception must not unwind through the host's C frames, so it becomes a host exception
    // here.
    try {
      result = Dispatch(self->kind, self->closure, arg);
    } catch (...) {
      SetErrorFromCurrentException();
      result = nullptr;
    }
    if (result == nullptr) {
      // The host requires an exception with every null result, so one is set before the traceback
      // entry is added.
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "ZEMB: failure without exception");
      }
      AddTracebackEntry(traits.traceback);
    }
  }
  Py_DECREF(self);
  return result;
}

int FunctionTraverse(PyObject* object, visitproc visit, void* arg) {
  FunctionObject* self = AsFunction(object);
// The same field list drives visiting, clearing and the nulling in NewFunction, so a field added
// to it is handled in all three. Py_VISIT needs the parameters to be called visit and arg.
#define ZEMB_VISIT(field) Py_VISIT(self->field);
  ZEMB_FUNCTION_OBJECT_FIELDS(ZEMB_VISIT)
#undef ZEMB_VISIT
  return 0;
}

// Py_CLEAR nulls a field before it releases the object, so host code run by that release finds
// null and not a dying object. The collector may call this on a function that can still be
// reached, hence the state test in FunctionCall.
int FunctionClear(PyObject* object) {
  FunctionObject* self = AsFunction(object);
#define ZEMB_CLEAR(field) Py_CLEAR(self->field);
  ZEMB_FUNCTION_OBJECT_FIELDS(ZEMB_CLEAR)
#undef ZEMB_CLEAR
  return 0;
}

void FunctionDealloc(PyObject* object) {
  // Untracked first, so that a collection started by a weakref callback or by releasing a field
  // cannot visit a half-destroyed object.
  PyObject_GC_UnTrack(object);
  FunctionObject* self = AsFunction(object);
  if (self->weakreflist != nullptr) PyObject_ClearWeakRefs(object);
  FunctionClear(object);
  Py_TYPE(object)->tp_free(object);
}

PyObject* FunctionRepr(PyObject* object) {
  // References of our own: the text is read while the result is
  // allocated, and host code run meanwhile may replace the names.
  OwnedRef name = OwnedRef::Borrow(AsFunction(object)->name);
  OwnedRef qualname = OwnedRef::Borrow(AsFunction(object)->qualname);
  return NewFunctionRepr(name.get(), qualname.get(), object);
}

// Put in a class, the function binds as a method, as the host's functions
// do.
PyObject* FunctionDescrGet(PyObject* function, PyObject* object,
                           PyObject* type) {
  // Access through a class may arrive with None or with null as the instance; BindAsMethod gets
  // null for both.
  if (object == Py_None) object = nullptr;
  return BindAsMethod(function, object, type);
}

PyObject* GetName(PyObject* object, void*) {
  PyObject* name = AsFunction(object)->name;
  Py_INCREF(name);
  return name;
}

int SetName(PyObject* object, PyObject* value, void*) {
  // A null value means the attribute is being deleted. Refusing it keeps this setter from leaving
  // a null name, which GetName would not survive.
  if (value == nullptr || !IsText(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  Py_INCREF(value);
  // The field gets the new value before the old one is released, since that release may run host
  // code that reads the name again.
  Py_SETREF(AsFunction(object)->name, value);
  return 0;
}

PyObject* GetQualname(PyObject* object, void*) {
  PyObject* qualname = AsFunction(object)->qualname;
  Py_INCREF(qualname);
  return qualname;
}

int SetQualname(PyObject* object, PyObject* value, void*) {
  if (value == nullptr || !IsText(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "__qualname__ must be set to a string object");
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(AsFunction(object)->qualname, value);
  return 0;
}

PyObject* GetDoc(PyObject* object, void*) {
  PyObject* doc = AsFunction(object)->doc;
  if (doc == nullptr) doc = Py_None;
  Py_INCREF(doc);
  return doc;
}

int SetDoc(PyObject* object, PyObject* value, void*) {
  // Deleting the text leaves None, as for the host's functions.
  if (value == nullptr) value = Py_None;
  Py_INCREF(value);
  // The X form accepts a null old value, which the field holds once the collector has cleared it.
  Py_XSETREF(AsFunction(object)->doc, value);
  return 0;
}

PyObject* GetDict(PyObject* object, void*) {
  FunctionObject* self = AsFunction(object);
  // NewFunction leaves dict null; the first request makes it and stores it, so later reads and
  // attribute stores share one dict.
  if (self->dict == nullptr) {
    self->dict = PyDict_New();
    if (self->dict == nullptr) return nullptr;
  }
  Py_INCREF(self->dict);
  return self->dict;
}

int SetDict(PyObject* object, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError,
                    "function's dictionary may not be deleted");
    return -1;
  }
  // Subclasses of dict pass as well.
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "setting function's dictionary to a non-dict");
    return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(AsFunction(object)->dict, value);
  return 0;
}

// Writable arrays, because the name fields of these tables are plain char* in older hosts.
char kName[] = "__name__";
char kQualname[] = "__qualname__";
char kDoc[] = "__doc__";
char kDictName[] = "__dict__";
char kModuleName[] = "__module__";
char kGlobals[] = "__globals__";
char kFuncName[] = "func_name";
char kFuncDoc[] = "func_doc";
char kFuncDict[] = "func_dict";
char kFuncGlobals[] = "func_globals";

// The func_ aliases come last in each table: where the host's functions
// have none (kFunctionAliases), the table is ended before them.
constexpr int kFirstGetSetAlias = 4;
// Both constants are row indexes: rows 0 to 3 of the getset table and rows 0 and 1 of the member
// table stay on every host. A row added before the aliases must raise its constant by one.
constexpr int kFirstMemberAlias = 2;

PyGetSetDef g_function_getset[] = {
    {kName, GetName, SetName, nullptr, nullptr},
    {kQualname, GetQualname, SetQualname, nullptr, nullptr},
    {kDoc, GetDoc, SetDoc, nullptr, nullptr},
    {kDictName, GetDict, SetDict, nullptr, nullptr},
    {kFuncName, GetName, SetName, nullptr, nullptr},
    {kFuncDoc, GetDoc, SetDoc, nullptr, nullptr},
    {kFuncDict, GetDict, SetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null pointer as None, so a function without globals can still be asked for
// them. Flag 0 lets host code set __module__ to any object.
PyMemberDef g_function_members[] = {
    {kModuleName, T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {kGlobals, T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {kFuncGlobals, T_OBJECT, offsetof(FunctionObject, globals), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

CaptureRecord* AsRecord(PyObject* object) {
  return reinterpret_cast<CaptureRecord*>(object);
}

int RecordTraverse(PyObject* object, visitproc visit, void* arg) {
  // dir is a host object that may lead back to this record; visiting it lets the collector find
  // such a cycle.
  Py_VISIT(AsRecord(object)->dir);
  return 0;
}

int RecordClear(PyObject* object) {
  Py_CLEAR(AsRecord(object)->dir);
  return 0;
}

void RecordDealloc(PyObject* object) {
  PyObject_GC_UnTrack(object);
  RecordClear(object);
  Py_TYPE(object)->tp_free(object);
}

}  // namespace

int ReadyFunctionType() {
  PyTypeObject& t = g_function_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return 0;
  if (!kFunctionAliases) {
    // An empty row ends the table for the host. This has to happen before PyType_Ready, which
    // turns the rows into attributes of the type.
    g_function_getset[kFirstGetSetAlias] = PyGetSetDef{};
    g_function_members[kFirstMemberAlias] = PyMemberDef{};
  }
  InitStaticCollectedType(&t, "ZEMB.function", sizeof(FunctionObject),
                          FunctionDealloc, FunctionTraverse, FunctionClear);
  t.tp_repr = FunctionRepr;
  t.tp_call = FunctionCall;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
  t.tp_getset = g_function_getset;
  t.tp_members = g_function_members;
  t.tp_descr_get = FunctionDescrGet;
  // The generic attribute functions use this offset to find the instance dict, and create it there
  // at the first store.
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  return PyType_Ready(&t);
}

int ReadyCaptureRecordType() {
  PyTypeObject& t = g_capture_record_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return 0;
  InitStaticCollectedType(&t, "ZEMB.dir_line_count_scope",
                          sizeof(CaptureRecord), RecordDealloc, RecordTraverse,
                          RecordClear);
  return PyType_Ready(&t);
}

// Returns a new reference, or null with the exception set. closure may be null and stays the
// caller's; the function takes its own reference to it.
PyObject* NewFunction(FunctionKind kind, PyObject* closure) {
  const FunctionTraits& traits = TraitsOf(kind);
  FunctionObject* self = PyObject_GC_New(FunctionObject, &g_function_type);
  if (self == nullptr) return nullptr;
// PyObject_GC_New does not zero these fields, and FunctionDealloc clears them all, so they are
// nulled before anything can fail.
#define ZEMB_NULL(field) self->field = nullptr;
  ZEMB_FUNCTION_OBJECT_FIELDS(ZEMB_NULL)
#undef ZEMB_NULL
  self->weakreflist = nullptr;
  self->kind = kind;
  PyObject* object = reinterpret_cast<PyObject*>(self);
  // From here on the object is complete enough to be released on failure.
  self->name = NewText(traits.name);
  self->qualname = NewText(traits.qualname);
  self->module = NewText("ZEMB");
  if (traits.doc != nullptr) {
    self->doc = NewText(traits.doc);
  } else {
    Py_INCREF(Py_None);
    self->doc = Py_None;
  }
  if (self->name == nullptr || self->qualname == nullptr ||
      self->module == nullptr || self->doc == nullptr) {
    // The object is not tracked yet; PyObject_GC_UnTrack in FunctionDealloc accepts that.
    Py_DECREF(object);
    return nullptr;
  }
  ModuleState& state = State();
  self->globals = state.namespace_;
  Py_XINCREF(self->globals);
  // Keeps the module state alive as long as the function, and tells FunctionCall which state to
  // make current.
  self->state = state.self;
  Py_INCREF(self->state);
  self->closure = closure;
  Py_XINCREF(closure);
  // Tracked last, once every field has its final value, since a collection may traverse the object
  // from here on.
  PyObject_GC_Track(object);
  return object;
}

bool IsOwnFunction(PyObject* object, FunctionKind kind) {
  // Initialisation makes one function of each of these kinds per state.
  if (object == nullptr || Py_TYPE(object) != &g_function_type) return false;
  // The exact type test above makes this cast valid. Comparing the state tells this module's
  // function from the same kind made for another state.
  FunctionObject* function = AsFunction(object);
  return function->kind == kind && function->state == State().self;
}

PyObject* NewCaptureRecord(PyObject* dir) {
  CaptureRecord* record =
      PyObject_GC_New(CaptureRecord, &g_capture_record_type);
  if (record == nullptr) return nullptr;
  // dir must not be null. Nothing can fail between the allocation and this store, so RecordDealloc
  // never meets an unset field.
  Py_INCREF(dir);
  record->dir = dir;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(record));
  return reinterpret_cast<PyObject*>(record);
}

}  // namespace zemb::module
