// A module object's lasting state: its namespace, the builtins taken once,
// and the names and constants every call of its functions shares. Made by
// the module's initialisation, then only read. All of it is used under the
// interpreter lock.

#ifndef ZEMB_MODULE_MODULE_STATE_H_
#define ZEMB_MODULE_MODULE_STATE_H_

#include <memory>

#include "core/convert_bytes.h"
#include "frontend/fixed_texts.h"
#include "module/python.h"

namespace zemb::module {

// Interned names: module-level names looked up at each use, attribute and
// method names.
#define ZEMB_MODULE_NAMES(X)                    \
  X(os, "os")                                   \
  X(time, "time")                               \
  X(sys, "sys")                                 \
  X(file_extension_count, "fileExtensionCount") \
  X(item_line_count, "item_line_count")         \
  X(convert_bytes, "convert_bytes")             \
  X(dir_line_count, "dir_line_count")           \
  X(init, "init")                               \
  X(dunder_name, "__name__")                    \
  X(dunder_main, "__main__")                    \
  X(dunder_test, "__test__")                    \
  X(dunder_import, "__import__")                \
  X(path, "path")                               \
  X(exists, "exists")                           \
  X(isdir, "isdir")                             \
  X(isfile, "isfile")                           \
  X(join, "join")                               \
  X(splitext, "splitext")                       \
  X(basename, "basename")                       \
  X(listdir, "listdir")                         \
  X(stat, "stat")                               \
  X(st_size, "st_size")                         \
  X(strip, "strip")                             \
  X(split, "split")                             \
  X(format, "format")                           \
  X(clear, "clear")                             \
  X(items, "items")                             \
  X(platform, "platform")

// The builtins taken once, at initialisation, each under its name
// (read_line: raw_input on 2.7, input on 3.x).
#define ZEMB_MODULE_BUILTINS(X)  \
  X(open, "open")                \
  X(key_error, "KeyError")       \
  X(sum, "sum")                  \
  X(map, "map")                  \
  X(print, "print")              \
  X(read_line, kReadLineBuiltin) \
  X(round, "round")

// Fixed texts, byte for byte as printed or used (the dialogue's and the
// report's shared with the native program).
#define ZEMB_MODULE_TEXTS(X)                   \
  X(mode_rb, "rb")                             \
  X(missing_prefix, texts::kMissingPrefix)     \
  X(missing_suffix, texts::kMissingSuffix)     \
  X(example_windows, texts::kExampleWindows)   \
  X(example_posix, texts::kExamplePosix)       \
  X(prompt, texts::kPrompt)                    \
  X(given_path, texts::kGivenPath)             \
  X(does_not_exist, texts::kDoesNotExist)      \
  X(banner, texts::kBanner)                    \
  X(win, texts::kPlatformWindows)              \
  X(comma, texts::kPathSeparator)              \
  X(size_format, kSizeFormat)                  \
  X(path_label, texts::kPathLabel)             \
  X(directory_label, texts::kDirectoryLabel)   \
  X(double_rule, texts::kDoubleRule)           \
  X(single_rule, texts::kSingleRule)           \
  X(closing_rule, texts::kClosingRule)         \
  X(header_sno, texts::kHeaderSno)             \
  X(header_extension, texts::kHeaderExtension) \
  X(header_files, texts::kHeaderFiles)         \
  X(header_lines, texts::kHeaderLines)         \
  X(header_size, texts::kHeaderSize)           \
  X(total_label, texts::kTotalLabel)           \
  X(time_label, texts::kTimeLabel)             \
  X(seconds, texts::kSeconds)                  \
  X(header_template, texts::kHeaderTemplate)   \
  X(row_template, texts::kRowTemplate)         \
  X(totals_template, texts::kTotalsTemplate)

struct Names {
#define ZEMB_DECLARE(field, text) PyObject* field = nullptr;
  ZEMB_MODULE_NAMES(ZEMB_DECLARE)
#undef ZEMB_DECLARE
};

struct Texts {
#define ZEMB_DECLARE(field, text) PyObject* field = nullptr;
  ZEMB_MODULE_TEXTS(ZEMB_DECLARE)
#undef ZEMB_DECLARE
};

// The builtins as they stood at initialisation; later changes to the
// builtins module do not reach the functions.
struct Builtins {
#define ZEMB_DECLARE(field, text) PyObject* field = nullptr;
  ZEMB_MODULE_BUILTINS(ZEMB_DECLARE)
#undef ZEMB_DECLARE
};

// Argument tuples of the calls whose arguments never change.
#define ZEMB_MODULE_TUPLES(X)                     \
  X(print_empty)           /* ("",) */            \
  X(print_example_windows) /* (example line,) */  \
  X(print_example_posix)                          \
  X(print_banner)                                 \
  X(print_double_rule)                            \
  X(print_single_rule)                            \
  X(print_closing_rule)                           \
  X(prompt)         /* (prompt,) for read_line */ \
  X(split_at_comma) /* (",",) */                  \
  X(header_items)   /* the five header texts */   \
  X(units)          /* ("bytes", "KB", "MB", "GB", "TB") */

struct ConstantTuples {
#define ZEMB_DECLARE(field) PyObject* field = nullptr;
  ZEMB_MODULE_TUPLES(ZEMB_DECLARE)
#undef ZEMB_DECLARE
};

// What one module object's functions share besides its namespace, owned
// by a state object of its own (the fast path's baseline, for one).
class StatePart {
 public:
  virtual ~StatePart() = default;
};

// How many traceback entry names there are (traceback_entry.h).
inline constexpr int kTracebackCodeCount = 6;

// The other objects a state holds, each a reference of its own.
#define ZEMB_MODULE_OBJECTS(X)                                      \
  X(namespace_) /* the module's __dict__: the functions' globals */ \
  X(builtins)   /* the builtins module */                           \
  X(empty_tuple)                                                    \
  X(empty_string)                                                   \
  X(float_1024)                                                     \
  X(int_0)                                                          \
  X(int_1)                                                          \
  X(int_2)       \
  X(do_nothing)  /* a function in the host's language (RunWaitingWork) */

// One module object's state: each initialisation makes one (on 3.x each
// import, on 2.7 the first, whose namespace the host copies for a later
// import), and every function object it binds holds it. Filled by the
// initialisation, then only read, under the interpreter lock.
struct ModuleState {
  PyObject* self = nullptr;  // the state object that owns this (borrowed)
#define ZEMB_DECLARE(field) PyObject* field = nullptr;
  ZEMB_MODULE_OBJECTS(ZEMB_DECLARE)
#undef ZEMB_DECLARE
  Names names;
  Texts texts;
  Builtins builtin;
  ConstantTuples tuples;
  // The code objects of the traceback entries, made at first need.
  PyObject* codes[kTracebackCodeCount] = {};
  // What the fast path's guard noted at initialisation (fast_path_guard).
  std::unique_ptr<StatePart> fast_path_baseline;
};

// A new state object (a new reference, or nullptr with the exception set)
// holding an empty ModuleState. A collected type: the function objects
// and the namespace it holds refer to it in turn.
PyObject* NewStateObject();

// The ModuleState of a state object made by NewStateObject.
ModuleState& StateOf(PyObject* state_object);

// Makes |state| what State() gives on this thread for the life of the
// object, and the one before it again at its end: each call of a module
// function runs with its own module's state, also when host code it calls
// calls into another module object's functions.
class CurrentState final {
 public:
  explicit CurrentState(ModuleState& state);
  CurrentState(const CurrentState&) = delete;
  CurrentState& operator=(const CurrentState&) = delete;
  ~CurrentState();

 private:
  ModuleState* saved_;
};

// The state of the module whose function (or initialisation) runs on this
// thread. REQUIRES: within a CurrentState.
ModuleState& State();

// Looks |name| up in the module namespace, then in the builtins module; a
// new reference, or nullptr with NameError "name '...' is not defined".
PyObject* LookupName(PyObject* name);

// The same lookup without side effects: a borrowed reference or nullptr,
// never an exception. For checks that only compare identities.
PyObject* PeekName(PyObject* name);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_MODULE_STATE_H_
