// The module's kinds of function object: what each is called, how it is
// called, and the logic each runs.

#ifndef ZEMB_MODULE_FUNCTION_KINDS_H_
#define ZEMB_MODULE_FUNCTION_KINDS_H_

#include "module/python.h"
#include "module/traceback_entry.h"

namespace zemb::module {

enum class FunctionKind {
  kItemLineCount,
  kConvertBytes,
  kDirLineCount,
  kInit,
  kPerEntryStep,  // the per-entry step of one dir_line_count call
};
inline constexpr int kFunctionKindCount = 5;

struct FunctionTraits {
  const char* name;  // the defined name, used in argument errors
  const char* qualname;
  const char* doc;  // nullptr: None
  TracebackName traceback;
  bool one_argument;  // else no arguments at all
};

const FunctionTraits& TraitsOf(FunctionKind kind);

// Runs the logic of |kind| (functions.h) on |arg| (nullptr for init), with
// |closure| the capture record of a per-entry step.
PyObject* Dispatch(FunctionKind kind, PyObject* closure, PyObject* arg);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FUNCTION_KINDS_H_
