/*
 * Ties each FunctionKind to its fixed traits and to the C++ function that runs it. TraitsOf uses
 * the enum value as an index into a table and Dispatch uses it as a switch case, so a new kind
 * needs a row, a case and a higher kFunctionKindCount.
 */
#include "module/function_kinds.h"

#include "module/functions.h"

namespace zemb::module {
namespace {

// By FunctionKind, in its order.
const FunctionTraits kTraits[] = {
    {"item_line_count", "item_line_count",
     "\n    This method returns the total number of lines count in each "
     "file\n    ",
     TracebackName::kItemLineCount, true},
    {"convert_bytes", "convert_bytes",
     "\n    This function will convert bytes to MB.... GB... etc\n    ",
     TracebackName::kConvertBytes, true},
    {"dir_line_count", "dir_line_count", nullptr, TracebackName::kDirLineCount,
     true},
    {"init", "init", nullptr, TracebackName::kInit, false},
    {"lambda", "dir_line_count.<locals>.<lambda>", nullptr,
     TracebackName::kPerEntryStep, true},
};
// These checks catch a missing or extra row, but two swapped rows still compile, so the order is
// kept by hand.
static_assert(sizeof kTraits / sizeof kTraits[0] == kFunctionKindCount);
static_assert(static_cast<int>(FunctionKind::kPerEntryStep) ==
              kFunctionKindCount - 1);

}  // namespace

const FunctionTraits& TraitsOf(FunctionKind kind) {
  return kTraits[static_cast<int>(kind)];
}

PyObject* Dispatch(FunctionKind kind, PyObject* closure, PyObject* arg) {
  switch (kind) {
    case FunctionKind::kItemLineCount:
      return ItemLineCount(arg);
    case FunctionKind::kConvertBytes:
      return ConvertBytesFunction(arg);
    case FunctionKind::kDirLineCount:
      return DirLineCount(arg);
    case FunctionKind::kInit:
      return InitFunction();
    case FunctionKind::kPerEntryStep:
      // The cast is unchecked: a function of this kind must have been made with a capture record
      // as its closure.
      return PerEntryStep(reinterpret_cast<CaptureRecord*>(closure), arg);
  }
  PyErr_SetString(PyExc_SystemError, "ZEMB: unknown function");
  return nullptr;
}

}  // namespace zemb::module
