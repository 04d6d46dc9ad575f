// The one place that includes the CPython 2.7 headers.
//
// Python.h must come before any standard header (it sets feature macros), so
// every module/ source includes this file first.

#ifndef ZEMB_MODULE_PYTHON_H_
#define ZEMB_MODULE_PYTHON_H_

#include <Python.h>
#include <frameobject.h>
#include <structmember.h>

#if PY_MAJOR_VERSION != 2 || PY_MINOR_VERSION != 7
#error "the ZEMB module is built for CPython 2.7"
#endif
#if Py_UNICODE_SIZE != 4
#error "the ZEMB module is built for a UCS4 interpreter"
#endif

#endif  // ZEMB_MODULE_PYTHON_H_
