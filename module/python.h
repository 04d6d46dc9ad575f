// The one place that includes the CPython headers, and the one place that
// knows how CPython 2.7 and CPython 3 differ.
//
// Python.h must come before any standard header (it sets feature macros), so
// every module/ source includes this file first.
//
// The module is one source for both major versions. Where they differ, the
// code below says it once and the rest of module/ uses these names:
//  - the host's text type, `str`: a byte string on 2.7, Unicode on 3.x
//    (names, fixed texts, the dialogue's output);
//  - byte strings, which both have (`str` on 2.7, `bytes` on 3.x);
//  - integers: 2.7 has the small `int` beside `long`, 3.x only `int`;
//  - the builtins module and the names of its members that changed.

#ifndef ZEMB_MODULE_PYTHON_H_
#define ZEMB_MODULE_PYTHON_H_

#include <Python.h>
#include <frameobject.h>
#include <structmember.h>

#include <cstddef>
#include <string>

#if PY_MAJOR_VERSION == 2
#if PY_MINOR_VERSION != 7
#error "the ZEMB module is built for CPython 2.7 or 3.8 and later"
#endif
#if Py_UNICODE_SIZE != 4
#error "the ZEMB module is built for a UCS4 interpreter"
#endif
#define ZEMB_PY3 0
#elif PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 8
#define ZEMB_PY3 1
#else
#error "the ZEMB module is built for CPython 2.7 or 3.8 and later"
#endif

// A symbol the host, the launcher or a test finds by name.
#define ZEMB_MODULE_EXPORT __attribute__((visibility("default")))

namespace zemb::module {

// The builtins module's name, and the builtin that reads one line.
#if ZEMB_PY3
inline constexpr const char kBuiltinsModuleName[] = "builtins";
inline constexpr const char kReadLineBuiltin[] = "input";
#else
inline constexpr const char kBuiltinsModuleName[] = "__builtin__";
inline constexpr const char kReadLineBuiltin[] = "raw_input";
#endif

// --- str, the host's text type ---

inline PyObject* NewText(const char* text) {
#if ZEMB_PY3
  return PyUnicode_FromString(text);
#else
  return PyString_FromString(text);
#endif
}

// |size| bytes of UTF-8 (ASCII, as the module's own texts are).
inline PyObject* NewText(const char* text, Py_ssize_t size) {
#if ZEMB_PY3
  return PyUnicode_FromStringAndSize(text, size);
#else
  return PyString_FromStringAndSize(text, size);
#endif
}

inline PyObject* NewInternedText(const char* text) {
#if ZEMB_PY3
  return PyUnicode_InternFromString(text);
#else
  return PyString_InternFromString(text);
#endif
}

// Is |object| a str, or an instance of a subclass of it?
inline bool IsText(PyObject* object) {
#if ZEMB_PY3
  return PyUnicode_Check(object);
#else
  return PyString_Check(object);
#endif
}

// The characters of a str the module made itself (an ASCII name), for
// error messages; nullptr with an exception when |text| is no str.
inline const char* TextChars(PyObject* text) {
#if ZEMB_PY3
  return PyUnicode_AsUTF8(text);
#else
  return PyString_AsString(text);
#endif
}

// The bytes of an exact str whose characters the native report writes as
// the host would: any str on 2.7 (a byte string), an ASCII one on 3.x
// (where the host pads by characters and could not encode every str).
inline bool PlainTextBytes(PyObject* object, const char** data,
                           Py_ssize_t* size) {
#if ZEMB_PY3
  if (!PyUnicode_CheckExact(object) || !PyUnicode_IS_READY(object) ||
      !PyUnicode_IS_ASCII(object)) {
    return false;
  }
  *data = static_cast<const char*>(PyUnicode_DATA(object));
  *size = PyUnicode_GET_LENGTH(object);
  return true;
#else
  if (!PyString_CheckExact(object)) return false;
  *data = PyString_AS_STRING(object);
  *size = PyString_GET_SIZE(object);
  return true;
#endif
}

// Sets *identity to bytes that two exact strs share only when they are
// equal: a 3.x str's kind and code units (the form the host keeps every
// str in is the narrowest that holds it, so equal strs have one form), a
// 2.7 str's bytes.
inline void TextIdentity(PyObject* text, std::string* identity) {
#if ZEMB_PY3
  const int kind = PyUnicode_KIND(text);
  identity->assign(1, static_cast<char>(kind));
  identity->append(static_cast<const char*>(PyUnicode_DATA(text)),
                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) *
                       static_cast<std::size_t>(kind));
#else
  identity->assign(PyString_AS_STRING(text),
                   static_cast<std::size_t>(PyString_GET_SIZE(text)));
#endif
}

// "%3.1f %s" % args, and the like: the host's % on a str.
inline PyObject* FormatText(PyObject* format, PyObject* args) {
#if ZEMB_PY3
  return PyUnicode_Format(format, args);
#else
  return PyString_Format(format, args);
#endif
}

// --- byte strings ---

inline PyObject* NewBytes(const char* data, Py_ssize_t size) {
#if ZEMB_PY3
  return PyBytes_FromStringAndSize(data, size);
#else
  return PyString_FromStringAndSize(data, size);
#endif
}

// --- integers ---

inline PyObject* NewInt(long value) {
#if ZEMB_PY3
  return PyLong_FromLong(value);
#else
  return PyInt_FromLong(value);
#endif
}

inline PyObject* NewIntFromSize(Py_ssize_t value) {
#if ZEMB_PY3
  return PyLong_FromSsize_t(value);
#else
  return PyInt_FromSsize_t(value);
#endif
}

// Is |object| an exact integer of the host's: an int or a long on 2.7, an
// int on 3.x?
inline bool IsExactInt(PyObject* object) {
#if ZEMB_PY3
  return PyLong_CheckExact(object);
#else
  return PyInt_CheckExact(object) || PyLong_CheckExact(object);
#endif
}

// The value of an exact 2.7 int (which always fits a long). False for
// anything else, and always on 3.x, whose ints are all the long kind.
inline bool SmallIntValue(PyObject* object, long* value) {
#if ZEMB_PY3
  (void)object;
  (void)value;
  return false;
#else
  if (!PyInt_CheckExact(object)) return false;
  *value = PyInt_AS_LONG(object);
  return true;
#endif
}

// a /= b as the host's /= does it: classic division on 2.7 (which is true
// division for floats), true division on 3.x.
inline PyObject* InPlaceDivide(PyObject* a, PyObject* b) {
#if ZEMB_PY3
  return PyNumber_InPlaceTrueDivide(a, b);
#else
  return PyNumber_InPlaceDivide(a, b);
#endif
}

// --- errors ---

// The type of the host's error for a recursion too deep.
inline PyObject* RecursionErrorType() {
#if ZEMB_PY3
  return PyExc_RecursionError;
#else
  return PyExc_RuntimeError;
#endif
}

// --- static types ---

// A statically allocated type object before PyType_Ready: one reference
// that is never released, and the type of types.
inline void InitStaticTypeHeader(PyTypeObject* type) {
  PyObject* object = reinterpret_cast<PyObject*>(type);
#if PY_VERSION_HEX >= 0x03090000
  Py_SET_REFCNT(object, 1);
  Py_SET_TYPE(object, &PyType_Type);
#else
  object->ob_refcnt = 1;
  object->ob_type = &PyType_Type;
#endif
}

}  // namespace zemb::module

#endif  // ZEMB_MODULE_PYTHON_H_
