// The module's lasting state: its namespace, the builtins taken once, and
// the names and constants every call shares. Made by initZEMB, then only
// read. All of it is used under the interpreter lock.

#ifndef ZEMB_MODULE_MODULE_STATE_H_
#define ZEMB_MODULE_MODULE_STATE_H_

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
#define ZEMB_MODULE_TEXTS(X)                       \
  X(mode_rb, "rb")                                 \
  X(missing_prefix, texts::kMissingPrefix)         \
  X(missing_suffix, texts::kMissingSuffix)         \
  X(example_windows, texts::kExampleWindows)       \
  X(example_posix, texts::kExamplePosix)           \
  X(prompt, texts::kPrompt)                        \
  X(given_path, texts::kGivenPath)                 \
  X(does_not_exist, texts::kDoesNotExist)          \
  X(banner, texts::kBanner)                        \
  X(win, texts::kPlatformWindows)                  \
  X(comma, texts::kPathSeparator)                  \
  X(size_format, "%3.1f %s")                       \
  X(path_label, texts::kPathLabel)                 \
  X(directory_label, texts::kDirectoryLabel)       \
  X(double_rule, texts::kDoubleRule)               \
  X(single_rule, texts::kSingleRule)               \
  X(closing_rule, texts::kClosingRule)             \
  X(header_sno, texts::kHeaderSno)                 \
  X(header_extension, texts::kHeaderExtension)     \
  X(header_files, texts::kHeaderFiles)             \
  X(header_lines, texts::kHeaderLines)             \
  X(header_size, texts::kHeaderSize)               \
  X(total_label, texts::kTotalLabel)               \
  X(time_label, texts::kTimeLabel)                 \
  X(seconds, texts::kSeconds)                      \
  X(header_template, texts::kHeaderTemplate)       \
  X(row_template, texts::kRowTemplate)             \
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
struct ConstantTuples {
  PyObject* print_empty = nullptr;            // ("",)
  PyObject* print_example_windows = nullptr;  // (example line,)
  PyObject* print_example_posix = nullptr;
  PyObject* print_banner = nullptr;
  PyObject* print_double_rule = nullptr;
  PyObject* print_single_rule = nullptr;
  PyObject* print_closing_rule = nullptr;
  PyObject* prompt = nullptr;          // (prompt,) for read_line
  PyObject* split_at_comma = nullptr;  // (",",)
  PyObject* header_items = nullptr;    // the five header texts
  PyObject* units = nullptr;           // ("bytes", "KB", "MB", "GB", "TB")
};

struct ModuleState {
  PyObject* module = nullptr;      // a reference of our own, kept for good
  PyObject* namespace_ = nullptr;  // the module's __dict__ (borrowed)
  PyObject* builtins = nullptr;    // the builtins module
  PyObject* empty_tuple = nullptr;
  PyObject* empty_string = nullptr;
  PyObject* float_1024 = nullptr;
  PyObject* int_0 = nullptr;
  PyObject* int_1 = nullptr;
  PyObject* int_2 = nullptr;
  Names names;
  Texts texts;
  Builtins builtin;
  ConstantTuples tuples;
  // The function objects initialisation bound, to tell them from
  // replacements host code may bind under the same names.
  PyObject* own_item_line_count = nullptr;
  PyObject* own_convert_bytes = nullptr;
  PyObject* own_dir_line_count = nullptr;
  PyObject* own_init = nullptr;
};

// The one instance; filled by initZEMB.
ModuleState& State();

// Looks |name| up in the module namespace, then in the builtins module; a
// new reference, or nullptr with NameError "name '...' is not defined".
PyObject* LookupName(PyObject* name);

// The same lookup without side effects: a borrowed reference or nullptr,
// never an exception. For checks that only compare identities.
PyObject* PeekName(PyObject* name);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_MODULE_STATE_H_
