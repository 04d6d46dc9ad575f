#include "module/module_state.h"

#include <new>

namespace zemb::module {
namespace {

struct StateObject {
  PyObject_HEAD ModuleState* state;
};

StateObject* AsStateObject(PyObject* object) {
  return reinterpret_cast<StateObject*>(object);
}

// Every object a state holds, for the collector and for the release.
template <typename F>
void ForEachObject(ModuleState& state, F&& f) {
#define ZEMB_EACH(field, ...) f(state.names.field);
  ZEMB_MODULE_NAMES(ZEMB_EACH)
#undef ZEMB_EACH
#define ZEMB_EACH(field, ...) f(state.texts.field);
  ZEMB_MODULE_TEXTS(ZEMB_EACH)
#undef ZEMB_EACH
#define ZEMB_EACH(field, ...) f(state.builtin.field);
  ZEMB_MODULE_BUILTINS(ZEMB_EACH)
#undef ZEMB_EACH
#define ZEMB_EACH(field) f(state.tuples.field);
  ZEMB_MODULE_TUPLES(ZEMB_EACH)
#undef ZEMB_EACH
#define ZEMB_EACH(field) f(state.field);
  ZEMB_MODULE_OBJECTS(ZEMB_EACH)
#undef ZEMB_EACH
  for (PyObject*& code : state.codes) f(code);
}

// The collector sees what the state holds, so that a module object that
// is no longer used (left sys.modules, or its interpreter ended) goes with
// its functions, namespace and state. The state has no clear of its own:
// the function objects and the module break the cycles (each drops its
// reference to the state), and the state lets go of the rest only when it
// goes itself, so that a function running meanwhile never finds it empty.
int StateTraverse(PyObject* object, visitproc visit, void* arg) {
  ModuleState* state = AsStateObject(object)->state;
  if (state == nullptr) return 0;
  int failed = 0;
  ForEachObject(*state, [&](PyObject*& field) {
    if (failed == 0 && field != nullptr) failed = visit(field, arg);
  });
  return failed;
}

void StateDealloc(PyObject* object) {
  PyObject_GC_UnTrack(object);
  StateObject* self = AsStateObject(object);
  if (ModuleState* state = self->state) {
    self->state = nullptr;
    ForEachObject(*state, [](PyObject*& field) { Py_CLEAR(field); });
    delete state;
  }
  Py_TYPE(object)->tp_free(object);
}

PyTypeObject g_state_type = {};

int ReadyStateType() {
  PyTypeObject& t = g_state_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return 0;
  InitStaticCollectedType(&t, "ZEMB.state", sizeof(StateObject), StateDealloc,
                          StateTraverse, nullptr);
  return PyType_Ready(&t);
}

thread_local ModuleState* t_current = nullptr;

}  // namespace

PyObject* NewStateObject() {
  if (ReadyStateType() != 0) return nullptr;
  auto* state = new (std::nothrow) ModuleState();
  if (state == nullptr) return PyErr_NoMemory();
  StateObject* self = PyObject_GC_New(StateObject, &g_state_type);
  if (self == nullptr) {
    delete state;
    return nullptr;
  }
  self->state = state;
  state->self = reinterpret_cast<PyObject*>(self);
  PyObject_GC_Track(state->self);
  return state->self;
}

ModuleState& StateOf(PyObject* state_object) {
  return *AsStateObject(state_object)->state;
}

CurrentState::CurrentState(ModuleState& state) : saved_(t_current) {
  t_current = &state;
}

CurrentState::~CurrentState() { t_current = saved_; }

ModuleState& State() { return *t_current; }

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
