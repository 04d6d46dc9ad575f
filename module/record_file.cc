/*
 * Counts a file in two stages: the first adds to the entry found, the second stores a first entry
 * when a KeyError ended the first. In the first stage a null reference marks a failed step, so the
 * steps after it are skipped and the pending exception picks the outcome.
 */
#include "module/record_file.h"

#include "module/module_state.h"
#include "module/owned_ref.h"

namespace zemb::module {

int RecordFile(PyObject* key, PyObject* lines, PyObject* bytes) {
  ModuleState& state = State();
  {
    OwnedRef table(LookupName(state.names.file_extension_count));
    if (!table) return -1;
    OwnedRef entry(PyObject_GetItem(table.get(), key));
    OwnedRef files, sum_lines, sum_bytes;
    if (entry) {
      OwnedRef old(PyObject_GetItem(entry.get(), state.int_0));
      if (old) files.Reset(PyNumber_Add(old.get(), state.int_1));
      if (files) old.Reset(PyObject_GetItem(entry.get(), state.int_1));
      if (files && old) sum_lines.Reset(PyNumber_Add(old.get(), lines));
      if (sum_lines) old.Reset(PyObject_GetItem(entry.get(), state.int_2));
      if (sum_lines && old) sum_bytes.Reset(PyNumber_Add(old.get(), bytes));
    }
    if (sum_bytes) {
      OwnedRef updated(PyList_New(3));
      if (!updated) return -1;
      PyList_SET_ITEM(updated.get(), 0, files.release());
      PyList_SET_ITEM(updated.get(), 1, sum_lines.release());
      PyList_SET_ITEM(updated.get(), 2, sum_bytes.release());
      // Looked up again because the reads and additions can run host code that rebinds the name.
      table.Reset(LookupName(state.names.file_extension_count));
      if (!table) return -1;
      if (PyObject_SetItem(table.get(), key, updated.get()) == 0) return 0;
    }
    // Only a KeyError is caught: the key is new.
    if (!PyErr_ExceptionMatches(state.builtin.key_error)) return -1;
    PyErr_Clear();
  }
  OwnedRef table(LookupName(state.names.file_extension_count));
  if (!table) return -1;
  OwnedRef created(PyList_New(3));
  if (!created) return -1;
  // PyList_SET_ITEM takes over a reference, and these three items are borrowed.
  Py_INCREF(state.int_1);
  PyList_SET_ITEM(created.get(), 0, state.int_1);
  Py_INCREF(lines);
  PyList_SET_ITEM(created.get(), 1, lines);
  Py_INCREF(bytes);
  PyList_SET_ITEM(created.get(), 2, bytes);
  return PyObject_SetItem(table.get(), key, created.get());
}

}  // namespace zemb::module
