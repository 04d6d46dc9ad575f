// The logic behind each function object, called after the arguments have
// been checked. Each returns a new reference, or nullptr with the exception
// set; the caller (the function object's call) adds the traceback entry.

#ifndef ZEMB_MODULE_FUNCTIONS_H_
#define ZEMB_MODULE_FUNCTIONS_H_

#include "module/python.h"

namespace zemb::module {

struct CaptureRecord;  // function_object.h

PyObject* ItemLineCount(PyObject* path);                        // counting.cc
PyObject* DirLineCount(PyObject* dir);                          // counting.cc
PyObject* PerEntryStep(CaptureRecord* record, PyObject* item);  // counting.cc
PyObject* ConvertBytesFunction(PyObject* num);                  // size_text.cc
PyObject* InitFunction();                                       // driver.cc

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FUNCTIONS_H_
