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
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The value of an exact host integer that fits 64 bits (an int, or a long
// in range); false for anything else, with no exception set.
inline bool Int64Value(PyObject* object, std::int64_t* value) {
  long small = 0;
  if (SmallIntValue(object, &small)) {
    *value = small;
    return true;
  }
  if (!PyLong_CheckExact(object)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  *value = v;
  return true;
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

// --- names and function objects ---

// Is |name| an exact str, as code objects hold their names?
inline bool IsExactText(PyObject* name) {
#if ZEMB_PY3
  return PyUnicode_CheckExact(name);
#else
  return PyString_CheckExact(name);
#endif
}

// Are the exact strs |a| and |b| equal? Only C code: no host code runs.
inline bool SameText(PyObject* a, PyObject* b) {
  if (a == b) return true;
#if ZEMB_PY3
  return PyUnicode_Compare(a, b) == 0;
#else
  const Py_ssize_t size = PyString_GET_SIZE(a);
  return size == PyString_GET_SIZE(b) &&
         std::memcmp(PyString_AS_STRING(a), PyString_AS_STRING(b),
                     static_cast<std::size_t>(size)) == 0;
#endif
}

// The keyword-only defaults of a host function (2.7 has none).
inline PyObject* FunctionKeywordDefaults(PyObject* function) {
#if ZEMB_PY3
  return PyFunction_GET_KW_DEFAULTS(function);
#else
  (void)function;
  return nullptr;
#endif
}

// Does a host function read its builtins from somewhere other than
// |builtins|? From 3.10 a function keeps the builtins its globals had when
// it was made; before, it reads them through its globals.
inline bool FunctionBuiltinsOtherThan(PyObject* function, PyObject* builtins) {
#if PY_VERSION_HEX >= 0x030A0000
  return reinterpret_cast<PyFunctionObject*>(function)->func_builtins !=
         builtins;
#else
  (void)function;
  (void)builtins;
  return false;
#endif
}

// "<function NAME at 0x...>", as the host writes its functions: 3.x shows
// the qualified name, 2.7 the name.
inline PyObject* NewFunctionRepr(PyObject* name, PyObject* qualname,
                                 PyObject* function) {
#if ZEMB_PY3
  (void)name;
  return PyUnicode_FromFormat("<function %U at %p>", qualname,
                              static_cast<void*>(function));
#else
  (void)qualname;
  const char* text = PyString_AsString(name);
  return text == nullptr ? nullptr
                         : PyString_FromFormat("<function %s at %p>", text,
                                               static_cast<void*>(function));
#endif
}

// |function| read as an attribute of |object| (nullptr: of the class
// |type| itself), as the host's functions bind: a method of |object|; read
// from the class, the function itself on 3.x (which has no unbound
// methods), an unbound method on 2.7.
inline PyObject* BindAsMethod(PyObject* function, PyObject* object,
                              PyObject* type) {
#if ZEMB_PY3
  (void)type;
  if (object == nullptr) {
    Py_INCREF(function);
    return function;
  }
  return PyMethod_New(function, object);
#else
  return PyMethod_New(function, object, type);
#endif
}

// Do the host's functions also answer to func_name, func_doc, func_dict
// and func_globals (2.7)?
inline constexpr bool kFunctionAliases = !ZEMB_PY3;

// The ValueErrors of unpacking a pair from an iterable with |got| < 2
// items, or with more.
inline void SetUnpackTooFew(Py_ssize_t got) {
#if ZEMB_PY3
  PyErr_Format(PyExc_ValueError,
               "not enough values to unpack (expected 2, got %zd)", got);
#else
  PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", got,
               got == 1 ? "" : "s");
#endif
}

inline void SetUnpackTooMany() {
#if ZEMB_PY3
  PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
#else
  PyErr_SetString(PyExc_ValueError, "too many values to unpack");
#endif
}

// A text path encoded as the host's os.stat encodes it: the file-system
// encoding (with its error handler on 3.x). A new byte string, or nullptr
// with the exception set.
inline PyObject* EncodeFileSystemPath(PyObject* text) {
#if ZEMB_PY3
  return PyUnicode_EncodeFSDefault(text);
#else
  return PyUnicode_AsEncodedString(text, Py_FileSystemDefaultEncoding,
                                   "strict");
#endif
}

// Does the host's str type hold text (3.x), so that a str path is encoded
// to reach the file system, and names read from it are decoded?
inline constexpr bool kTextPaths = ZEMB_PY3;

// Names read from the file system as os.listdir decodes them for a str
// path: the file-system encoding with its error handler (3.x). A new str,
// or nullptr with the exception set (always on 2.7, whose str paths are
// bytes).
inline PyObject* DecodeFileSystemNames(const char* data, Py_ssize_t size) {
#if ZEMB_PY3
  return PyUnicode_DecodeFSDefaultAndSize(data, size);
#else
  (void)data;
  (void)size;
  PyErr_SetString(PyExc_SystemError, "ZEMB: no text paths on 2.7");
  return nullptr;
#endif
}

// A file object that the builtin open(path, "rb") has just made, read
// natively through its descriptor while this object lives. 3.x: a
// BufferedReader that has read nothing into its buffer yet, so its
// descriptor holds exactly what readlines would give; the caller closes it
// after the read (kCloseAfterRead), since a file object released open
// makes 3.x warn (ResourceWarning) of a leak that is none here. 2.7: a
// file object, marked in use meanwhile as its own readlines marks it, so
// that a close() from another thread (or a signal handler) fails there
// instead of closing the descriptor under the read.
class NativeFileRead final {
 public:
  static constexpr bool kCloseAfterRead = ZEMB_PY3;

  NativeFileRead() = default;
  NativeFileRead(const NativeFileRead&) = delete;
  NativeFileRead& operator=(const NativeFileRead&) = delete;
  ~NativeFileRead() {
#if !ZEMB_PY3
    if (file_ != nullptr) {
      PyFile_DecUseCount(reinterpret_cast<PyFileObject*>(file_));
    }
#endif
  }

  // True when |file| (which must outlive this object) is such a file: its
  // descriptor is fd(). False otherwise, with no exception set: on any
  // doubt the caller asks readlines itself.
  bool Take(PyObject* file) {
#if ZEMB_PY3
    if (std::strcmp(Py_TYPE(file)->tp_name, "_io.BufferedReader") != 0) {
      return false;
    }
    fd_ = PyObject_AsFileDescriptor(file);
    if (fd_ < 0) {
      PyErr_Clear();
      return false;
    }
#else
    if (!PyFile_Check(file)) return false;
    FILE* stream = PyFile_AsFile(file);
    if (stream == nullptr) return false;
    fd_ = ::fileno(stream);
    file_ = file;
    PyFile_IncUseCount(reinterpret_cast<PyFileObject*>(file_));
#endif
    return true;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  PyObject* file_ = nullptr;  // 2.7: the file marked in use
};

// A traceback entry's frame at line 0 (3.11 and later take the line from
// the code object, line 0 too).
inline void SetFrameLineZero(PyFrameObject* frame) {
#if PY_VERSION_HEX < 0x030B0000
  frame->f_lineno = 0;
#else
  (void)frame;
#endif
}

// --- the module's entry point, and embedding ---

// The module's entry point as each version's import calls it (declared in
// zemb_module.h): PyInit_ZEMB returns the module's definition (3.x),
// initZEMB initialises the module in place (2.7).
#if ZEMB_PY3
#define ZEMB_MODULE_INIT PyInit_ZEMB
using ModuleInitResult = PyObject*;
#else
#define ZEMB_MODULE_INIT initZEMB
using ModuleInitResult = void;
#endif

// The build's "major.minor" and the running host's, in |built| and
// |running| (kVersionTextSize bytes each) as the host's own check of an
// extension's version writes them; true when they match. 3.x minor
// versions have two digits: the whole "major.minor" of each is compared (a
// 4-byte text would cut 3.13 to 3.1 and take 3.10 for it); 2.7 compares
// the major digit and the first minor digit of 4-byte texts.
inline constexpr std::size_t kVersionTextSize = 16;
inline bool HostVersionMatches(char* built, char* running) {
#if ZEMB_PY3
  PyOS_snprintf(built, kVersionTextSize, "%d.%d", PY_MAJOR_VERSION,
                PY_MINOR_VERSION);
  // The running version's own "major.minor" (empty when it has none).
  running[0] = '\0';
  int major = 0;
  int minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) == 2) {
    PyOS_snprintf(running, kVersionTextSize, "%d.%d", major, minor);
  }
  return std::strcmp(built, running) == 0;
#else
  PyOS_snprintf(built, 4, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, 4, "%s", Py_GetVersion());
  return built[0] == running[0] && built[2] == running[2];
#endif
}

// The module "ZEMB" made the way the host imports it, without methods or
// documentation. Init() is the entry point's work: Check() first (-1 ends
// the import without a module), then Exec(module, slot) initialises a new
// module object, keeping its state object in *slot.
//  - 3.x: each import makes a module object of its own (multi-phase
//    initialisation), a subinterpreter's too, and *slot is in that
//    module's own state, which the collector sees and which goes with the
//    module. The host enters the module in sys.modules before Exec runs,
//    and takes it out again when Exec fails.
//  - 2.7: the module is made once, and a later import after it left
//    sys.modules copies the namespace the first import made (its functions
//    included); *slot is let go after Exec, the functions hold the state.
using ModuleExec = int (*)(PyObject* module, PyObject** slot);
template <int (*Check)(), ModuleExec Exec>
struct ModuleEntry {
  static inline PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};
#if ZEMB_PY3
  static PyObject** Slot(PyObject* module) {
    return static_cast<PyObject**>(PyModule_GetState(module));
  }
  static int ExecSlot(PyObject* module) {
    PyObject** slot = Slot(module);
    if (slot == nullptr || Check() != 0) return -1;
    return Exec(module, slot);
  }
  static int Traverse(PyObject* module, visitproc visit, void* arg) {
    PyObject** slot = Slot(module);
    if (slot != nullptr) Py_VISIT(*slot);
    return 0;
  }
  static int Clear(PyObject* module) {
    PyObject** slot = Slot(module);
    if (slot != nullptr) Py_CLEAR(*slot);
    return 0;
  }
  static void Free(void* module) { Clear(static_cast<PyObject*>(module)); }
  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(ExecSlot)},
      {0, nullptr},
  };
  static inline PyModuleDef definition = {
      PyModuleDef_HEAD_INIT,
      "ZEMB",
      nullptr,
      sizeof(PyObject*),
      methods,
      slots,
      Traverse,
      Clear,
      Free,
  };
  static PyObject* Init() { return PyModuleDef_Init(&definition); }
#else
  static void Init() {
    if (Check() != 0) return;
    // Py_InitModule4_64 lends its module.
    PyObject* module = Py_InitModule4_64("ZEMB", methods, nullptr, nullptr,
                                         PYTHON_API_VERSION);
    if (module == nullptr) return;
    PyObject* slot = nullptr;
    Exec(module, &slot);
    Py_XDECREF(slot);
  }
#endif
};

// Starts an embedded host with |argv| as sys.argv (no option of it read by
// the host, sys.path left as the host makes it) and |interpreter| as the
// program it finds its standard library from, with |init| built in as
// ZEMB's entry point. False when |init| cannot be built in; a host that
// fails to start exits with its own message.
inline bool StartHost(int argc, char** argv, const char* interpreter,
                      ModuleInitResult (*init)(void)) {
  if (PyImport_AppendInittab("ZEMB", init) != 0) return false;
#if ZEMB_PY3
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  PyStatus status =
      PyConfig_SetBytesString(&config, &config.program_name, interpreter);
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesArgv(&config, argc, argv);
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    // Exits with the host's message (or the status of a SystemExit).
    Py_ExitStatusException(status);
  }
#else
  // The host keeps the pointer: it must live as long as the interpreter.
  static char program[4096];
  PyOS_snprintf(program, sizeof program, "%s", interpreter);
  Py_SetProgramName(program);
  Py_Initialize();
  PySys_SetArgvEx(argc, argv, 0);
#endif
  return true;
}

// Ends the embedded host; |status| as the program's exit status, which
// (3.x, as the host's own main) output that cannot be flushed at exit
// turns into 120.
inline int EndHost(int status) {
#if ZEMB_PY3
  if (Py_FinalizeEx() != 0 && status == 0) status = 120;
#else
  Py_Finalize();
#endif
  return status;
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

// Fills in the parts every static collected type of the module shares
// (before PyType_Ready): its name, size, deallocation, traversal and clear
// (nullptr: none), the collector's free.
inline void InitStaticCollectedType(PyTypeObject* type, const char* name,
                                    Py_ssize_t size, destructor dealloc,
                                    traverseproc traverse, inquiry clear) {
  InitStaticTypeHeader(type);  // static: never freed
  type->tp_name = name;
  type->tp_basicsize = size;
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type->tp_dealloc = dealloc;
  type->tp_traverse = traverse;
  type->tp_clear = clear;
  type->tp_free = PyObject_GC_Del;
}

}  // namespace zemb::module

#endif  // ZEMB_MODULE_PYTHON_H_
