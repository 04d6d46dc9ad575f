#include "module/traceback_entry.h"

#include "module/module_state.h"

namespace zemb::module {
namespace {

constexpr int kNameCount = 6;

const char* const kEntryNames[kNameCount] = {
    "ZEMB.item_line_count",       "ZEMB.convert_bytes", "ZEMB.dir_line_count",
    "ZEMB.dir_line_count.lambda", "ZEMB.init",          "init ZEMB",
};

// The entries show this file name, which the host's linecache skips (it
// has no source to show for it), and line 0.
constexpr const char kEntryFile[] = "<ZEMB>";

static_assert(kNameCount == kTracebackCodeCount);

// One empty code object per name and module state, made the first time a
// failure needs it and kept: failures are rare, and the normal path makes
// no objects.
PyObject* CodeFor(ModuleState& state, TracebackName name) {
  const int index = static_cast<int>(name);
  if (state.codes[index] == nullptr) {
    state.codes[index] = reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(kEntryFile, kEntryNames[index], 0));
  }
  return state.codes[index];
}

}  // namespace

void AddTracebackEntry(TracebackName name) {
  ModuleState& state = State();
  PyObject* globals = state.namespace_;
  if (globals == nullptr) return;
  // Making the code object and the frame must not disturb the pending
  // exception, so it is set aside meanwhile.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* code = CodeFor(state, name);
  PyFrameObject* frame = nullptr;
  if (code != nullptr) {
    frame =
        PyFrame_New(PyThreadState_GET(), reinterpret_cast<PyCodeObject*>(code),
                    globals, nullptr);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (frame == nullptr) return;
  SetFrameLineZero(frame);
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

}  // namespace zemb::module
