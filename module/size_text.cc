// convert_bytes: a byte count as a size text.
//
// The host's plain numbers (an int, a long that fits 64 bits, a float) go
// through the core's ConvertBytes, which gives the same texts as the host's
// "%3.1f %s". Anything else follows the host's operations step by step:
// the comparison with 1024.0, the division, the % format.

#include <cstdint>
#include <optional>
#include <string>

#include "core/convert_bytes.h"
#include "module/functions.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/python.h"

namespace zemb::module {
namespace {

PyObject* TextOrNone(const std::optional<std::string>& text) {
  if (!text) return NewNone();
  return NewText(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// num / 1024.0, by the type of |num|.
PyObject* DivideByStep(PyObject* num) {
  ModuleState& state = State();
  if (PyFloat_CheckExact(num)) {
    return PyFloat_FromDouble(PyFloat_AS_DOUBLE(num) / 1024.0);
  }
  long small = 0;
  if (SmallIntValue(num, &small)) {
    return PyFloat_FromDouble(static_cast<double>(small) / 1024.0);
  }
  if (PyLong_CheckExact(num)) {
    const double value = PyLong_AsDouble(num);  // OverflowError when too big
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(value / 1024.0);
  }
  return InPlaceDivide(num, state.float_1024);
}

}  // namespace

PyObject* ConvertBytesFunction(PyObject* num) {
  std::int64_t whole = 0;
  if (Int64Value(num, &whole)) return TextOrNone(ConvertBytes(whole));
  if (PyFloat_CheckExact(num)) {
    return TextOrNone(ConvertBytes(PyFloat_AS_DOUBLE(num)));
  }

  ModuleState& state = State();
  OwnedRef value = OwnedRef::Borrow(num);
  const Py_ssize_t unit_count = PyTuple_GET_SIZE(state.tuples.units);
  for (Py_ssize_t i = 0; i < unit_count; ++i) {
    OwnedRef below(PyObject_RichCompare(value.get(), state.float_1024, Py_LT));
    if (!below) return nullptr;
    const int truth = PyObject_IsTrue(below.get());
    if (truth < 0) return nullptr;
    if (truth) {
      PyObject* unit = PyTuple_GET_ITEM(state.tuples.units, i);
      OwnedRef pair(PyTuple_Pack(2, value.get(), unit));
      if (!pair) return nullptr;
      return FormatText(state.texts.size_format, pair.get());
    }
    value.Reset(DivideByStep(value.get()));
    if (!value) return nullptr;
  }
  return NewNone();
}

}  // namespace zemb::module
