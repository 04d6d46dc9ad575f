// zemb._zemb: the CPython binding of zemb.count. It turns the call's
// arguments into a CountRequest, counts without the interpreter lock, and
// gives the results back as plain tuples that zemb/__init__.py makes into
// records. Paths and keys come back as str when the paths were given as str
// (decoded as os.fsdecode does, so every byte survives) and as bytes when
// they were given as bytes.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/run.h"
#include "core/walker.h"
#include "pyapi/count_paths.h"
#include "system/posix_file_system.h"

namespace zemb::pyapi {
namespace {

// Sole owner of one reference; empty is nullptr. Destroy only with the
// interpreter lock held.
class Ref final {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  void Reset(PyObject* object = nullptr) {
    PyObject* old = std::exchange(object_, object);
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

// The exception raised while the walk ran (a signal's, the progress
// callback's), set aside until the walk has ended.
class SetAside final {
 public:
  void Take() {
#if PY_VERSION_HEX >= 0x030C0000
    value_.Reset(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_.Reset(type);
    value_.Reset(value);
    traceback_.Reset(traceback);
#endif
    taken_ = true;
  }
  bool taken() const { return taken_; }
  void Restore() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
  }

 private:
  bool taken_ = false;
#if PY_VERSION_HEX < 0x030C0000
  Ref type_;
  Ref traceback_;
#endif
  Ref value_;
};

// How often the walk takes the interpreter lock back: often enough that
// Ctrl-C is seen within 20 ms, rarely enough that it costs nothing.
constexpr std::int64_t kSignalCheckNanoseconds = 20 * 1000 * 1000;
// The least time from the end of one progress call to the start of the
// next: at most ten calls a second.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// A path or key as the caller's type: str (decoded as os.fsdecode) or bytes.
PyObject* Text(std::string_view bytes, bool as_str) {
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  return as_str ? PyUnicode_DecodeFSDefaultAndSize(bytes.data(), size)
                : PyBytes_FromStringAndSize(bytes.data(), size);
}

// Takes the interpreter lock back now and then, during the walk, to let
// the host handle signals and to call the progress callback.
class Hooks final : public CountHooks {
 public:
  // |progress| is null or a callable, of which the hooks keep a reference.
  Hooks(PyObject* progress, bool as_str)
      : progress_(progress),
        as_str_(as_str),
        next_check_(MonotonicNanoseconds() + kSignalCheckNanoseconds),
        next_progress_(std::chrono::steady_clock::now() + kProgressInterval) {
    Py_XINCREF(progress_.get());
  }

  void Release() { released_ = PyEval_SaveThread(); }
  void Reacquire() { PyEval_RestoreThread(released_); }

  bool Stop(const CountSoFar& so_far) override {
    if (failure_.taken()) return true;
    const std::int64_t now = MonotonicNanoseconds();
    if (now < next_check_) return false;
    next_check_ = now + kSignalCheckNanoseconds;
    Reacquire();
    if (PyErr_CheckSignals() != 0) {
      failure_.Take();
    } else if (progress_ &&
               std::chrono::steady_clock::now() >= next_progress_) {
      if (!CallProgress(so_far)) failure_.Take();
      next_progress_ = std::chrono::steady_clock::now() + kProgressInterval;
    }
    Release();
    return failure_.taken();
  }

  SetAside& failure() { return failure_; }

 private:
  // REQUIRES: the lock is held. False with an exception set on failure.
  bool CallProgress(const CountSoFar& so_far) {
    Ref folder(Text(so_far.folder, as_str_));
    if (!folder) return false;
    Ref result(PyObject_CallFunction(
        progress_.get(), "LLLO", static_cast<long long>(so_far.files),
        static_cast<long long>(so_far.lines),
        static_cast<long long>(so_far.bytes), folder.get()));
    return static_cast<bool>(result);
  }

  Ref progress_;
  const bool as_str_;
  PyThreadState* released_ = nullptr;
  std::int64_t next_check_;
  std::chrono::steady_clock::time_point next_progress_;
  SetAside failure_;
};

// The failure |status| as the host's exception; filenames in the caller's
// type.
void SetError(const Status& status, bool as_str) {
  switch (status.kind()) {
    case ErrorKind::kOSError:
    case ErrorKind::kIOError: {
      // OSError picks the subclass for the errno (FileNotFoundError,
      // PermissionError, NotADirectoryError...).
      Ref filename;
      if (status.has_path()) {
        filename.Reset(Text(status.path(), as_str));
        if (!filename) return;
      }
      Ref error(PyObject_CallFunction(
          PyExc_OSError, "isO", status.error_number(), status.text().c_str(),
          filename ? filename.get() : Py_None));
      if (error) PyErr_SetObject(PyExc_OSError, error.get());
      return;
    }
    case ErrorKind::kKeyboardInterrupt:
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return;
    case ErrorKind::kTypeError:
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return;
    case ErrorKind::kMemoryError:
      PyErr_NoMemory();
      return;
    case ErrorKind::kOk:
    case ErrorKind::kEOFError:
      break;
  }
  PyErr_Format(PyExc_SystemError, "zemb: unexpected failure: %s",
               status.ToString().c_str());
}

// Appends os.fsencode(os.fspath(|item|)) to *out. -1 with an exception set
// on failure; else 1 for str, 0 for bytes.
int AppendPath(PyObject* item, std::vector<std::string>* out) {
  Ref path(PyOS_FSPath(item));
  if (!path) return -1;
  const bool is_str = PyUnicode_Check(path.get());
  Ref encoded;
  if (is_str) {
    encoded.Reset(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return -1;
  } else {
    encoded.Reset(path.release());
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return -1;
  if (std::string_view(data, static_cast<std::size_t>(size)).find('\0') !=
      std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return -1;
  }
  out->emplace_back(data, static_cast<std::size_t>(size));
  return is_str ? 1 : 0;
}

// (key, files, lines, bytes) for each row.
PyObject* Rows(const std::vector<TallyTable::Row>& rows, bool as_str) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& [key, entry] : rows) {
    Ref text(Text(key, as_str));
    if (!text) return nullptr;
    PyObject* row =
        Py_BuildValue("(OLLL)", text.get(), static_cast<long long>(entry.files),
                      static_cast<long long>(entry.lines),
                      static_cast<long long>(entry.bytes));
    if (row == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, row);
  }
  return list.release();
}

// (key, files, lines, bytes, code, comment, blank) for each language row.
PyObject* LanguageRows(const std::vector<LanguageRow>& rows, bool as_str) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const LanguageRow& row : rows) {
    Ref text(Text(row.language, as_str));
    if (!text) return nullptr;
    const LanguageCounts& c = row.counts;
    PyObject* item = Py_BuildValue(
        "(OLLLLLL)", text.get(), static_cast<long long>(c.files),
        static_cast<long long>(c.lines), static_cast<long long>(c.bytes),
        static_cast<long long>(c.code), static_cast<long long>(c.comment),
        static_cast<long long>(c.blank));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

// (path, lines, bytes, language, extension, code, comment, blank) for each
// file, extension None but for "Other" files.
PyObject* LanguageFiles(const std::vector<LanguageFile>& files, bool as_str) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(files.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const LanguageFile& file : files) {
    Ref path(Text(file.path, as_str));
    Ref language(path ? Text(file.language, as_str) : nullptr);
    if (!language) return nullptr;
    Ref extension;
    if (file.language == "Other") {
      extension.Reset(Text(file.extension, as_str));
      if (!extension) return nullptr;
    }
    const LanguageCounts& c = file.counts;
    PyObject* item = Py_BuildValue(
        "(OLLOOLLL)", path.get(), static_cast<long long>(c.lines),
        static_cast<long long>(c.bytes), language.get(),
        extension ? extension.get() : Py_None, static_cast<long long>(c.code),
        static_cast<long long>(c.comment), static_cast<long long>(c.blank));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

// (path, exists, rows, missing, seconds, files, errors, skipped), files
// None without by_file, skipped [(reason, count)...].
PyObject* PathResult(PyObject* borrowed_given, const PathCount& tally,
                     bool as_str, bool by_file, bool languages) {
  Py_INCREF(borrowed_given);
  Ref given(borrowed_given);
  Ref rows(languages ? LanguageRows(tally.languages, as_str)
                     : Rows(tally.rows, as_str));
  if (!rows) return nullptr;
  Ref missing(PyList_New(0));
  if (!missing) return nullptr;
  for (const std::string& dir : tally.missing) {
    Ref text(Text(dir, as_str));
    if (!text || PyList_Append(missing.get(), text.get()) != 0) return nullptr;
  }
  Ref files;
  if (by_file && languages) {
    files.Reset(LanguageFiles(tally.language_files, as_str));
    if (!files) return nullptr;
  } else if (by_file) {
    files.Reset(PyList_New(static_cast<Py_ssize_t>(tally.files.size())));
    if (!files) return nullptr;
    Py_ssize_t i = 0;
    for (const CountedFile& file : tally.files) {
      Ref text(Text(file.path, as_str));
      if (!text) return nullptr;
      PyObject* item =
          Py_BuildValue("(OLL)", text.get(), static_cast<long long>(file.lines),
                        static_cast<long long>(file.bytes));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(files.get(), i++, item);
    }
  } else {
    Py_INCREF(Py_None);
    files.Reset(Py_None);
  }
  Ref errors(PyList_New(0));
  if (!errors) return nullptr;
  for (const SkippedItem& skipped : tally.errors) {
    Ref text(Text(skipped.path, as_str));
    if (!text) return nullptr;
    Ref item(Py_BuildValue("(Ois)", text.get(), skipped.status.error_number(),
                           skipped.status.text().c_str()));
    if (!item || PyList_Append(errors.get(), item.get()) != 0) return nullptr;
  }
  Ref skipped(PyList_New(0));
  if (!skipped) return nullptr;
  for (const auto& [reason, count] : tally.skipped) {
    Ref item(
        Py_BuildValue("(sL)", reason.c_str(), static_cast<long long>(count)));
    if (!item || PyList_Append(skipped.get(), item.get()) != 0) return nullptr;
  }
  return Py_BuildValue(
      "(OOOOdOOO)", given.get(), tally.exists ? Py_True : Py_False, rows.get(),
      missing.get(), tally.seconds, files.get(), errors.get(), skipped.get());
}

// Appends each item of the sequence |texts| (none when null), str (as
// os.fsencode) or bytes, to *out. False with an exception set on failure;
// |name| names the argument in the message.
bool AppendTexts(PyObject* texts, const char* name,
                 std::vector<std::string>* out) {
  if (texts == nullptr) return true;
  Ref items(PySequence_Tuple(texts));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* borrowed = PyTuple_GET_ITEM(items.get(), i);
    Py_INCREF(borrowed);
    Ref item(borrowed);
    if (!PyUnicode_Check(item.get()) && !PyBytes_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%s items must be str or bytes, not %.100s",
                   name, Py_TYPE(item.get())->tp_name);
      return false;
    }
    if (AppendPath(item.get(), out) < 0) return false;
  }
  return true;
}

PyObject* CountImpl(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {
      "paths",       "exclude",     "git",         "by_file",
      "keep_going",  "threads",     "progress",    "languages",
      "ignore",      "binary",      "follow",      "unique",
      "exclude_dir", "include_ext", "exclude_ext", nullptr};
  PyObject* paths_arg = nullptr;
  PyObject* exclude_arg = nullptr;
  int git = 0;
  int by_file = 0;
  int keep_going = 1;
  PyObject* threads_arg = Py_None;
  PyObject* progress = Py_None;
  int languages = 0;
  int ignore = 1;
  int binary = 0;
  int follow = 1;
  int unique = 0;
  PyObject* exclude_dir_arg = nullptr;
  PyObject* include_ext_arg = nullptr;
  PyObject* exclude_ext_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "OO|pppOOpppppOOO:count", const_cast<char**>(keywords),
          &paths_arg, &exclude_arg, &git, &by_file, &keep_going, &threads_arg,
          &progress, &languages, &ignore, &binary, &follow, &unique,
          &exclude_dir_arg, &include_ext_arg, &exclude_ext_arg)) {
    return nullptr;
  }
  CountRequest request;
  request.git = git != 0;
  request.by_file = by_file != 0;
  request.keep_going = keep_going != 0;
  request.languages = languages != 0;
  request.ignore = ignore != 0;
  request.binary = binary != 0;
  request.follow = follow != 0;
  request.unique = unique != 0;

  // The given paths, as os.fspath gives them: the results' first items.
  Ref given(PySequence_Tuple(paths_arg));
  if (!given) return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(given.get());
  Ref fspaths(PyTuple_New(count));
  if (!fspaths) return nullptr;
  int kind = -1;  // 1: str, 0: bytes, -1: no path yet
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item(PyOS_FSPath(PyTuple_GET_ITEM(given.get(), i)));
    if (!item) return nullptr;
    const int is_str = AppendPath(item.get(), &request.paths);
    if (is_str < 0) return nullptr;
    if (kind >= 0 && is_str != kind) {
      PyErr_SetString(PyExc_TypeError,
                      "count() takes paths of one type: all str or all bytes");
      return nullptr;
    }
    kind = is_str;
    PyTuple_SET_ITEM(fspaths.get(), i, item.release());
  }
  const bool as_str = kind != 0;

  if (!AppendTexts(exclude_arg, "exclude", &request.excludes) ||
      !AppendTexts(exclude_dir_arg, "exclude_dir", &request.exclude_dirs) ||
      !AppendTexts(include_ext_arg, "include_ext", &request.include_exts) ||
      !AppendTexts(exclude_ext_arg, "exclude_ext", &request.exclude_exts)) {
    return nullptr;
  }

  if (threads_arg != Py_None) {
    const long threads = PyLong_AsLong(threads_arg);
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    if (threads < 1 || threads > 4096) {
      PyErr_SetString(PyExc_ValueError, "threads must be from 1 to 4096");
      return nullptr;
    }
    request.threads = static_cast<int>(threads);
  }
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
    return nullptr;
  }
  request.watch_folders = progress != Py_None;

  Hooks hooks(progress == Py_None ? nullptr : progress, as_str);
  std::vector<PathCount> tallies;
  std::string git_problem;
  Status status;
  hooks.Release();
  try {
    PosixFileSystem file_system;
    status = CountPaths(request, file_system, hooks, &tallies, &git_problem);
  } catch (...) {
    // Only a failed allocation can leave the count.
    status = Status::MemoryError();
  }
  hooks.Reacquire();
  if (hooks.failure().taken()) {
    hooks.failure().Restore();
    return nullptr;
  }
  if (!git_problem.empty()) {
    PyErr_SetString(PyExc_ValueError, git_problem.c_str());
    return nullptr;
  }
  if (!status.ok()) {
    SetError(status, as_str);
    return nullptr;
  }

  Ref results(PyList_New(static_cast<Py_ssize_t>(tallies.size())));
  if (!results) return nullptr;
  TallyTable all;
  std::map<std::string, LanguageCounts> all_languages;
  LanguageCounts all_other;
  bool any_other = false;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    PyObject* result =
        PathResult(PyTuple_GET_ITEM(fspaths.get(), static_cast<Py_ssize_t>(i)),
                   tallies[i], as_str, request.by_file, request.languages);
    if (result == nullptr) return nullptr;
    PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), result);
    for (const auto& [key, entry] : tallies[i].rows) all.Merge(key, entry);
    for (const LanguageRow& row : tallies[i].languages) {
      if (row.language == "Other") {  // no language is called so
        all_other.Add(row.counts);
        any_other = true;
      } else {
        all_languages[row.language].Add(row.counts);
      }
    }
  }
  // The rows of all paths together, in the same key order as each path's.
  Ref all_rows;
  if (request.languages) {
    // As each path's: in name order, "Other" last.
    std::vector<LanguageRow> rows;
    for (const auto& [name, counts] : all_languages) {
      rows.push_back(LanguageRow{name, counts});
    }
    if (any_other) rows.push_back(LanguageRow{"Other", all_other});
    all_rows.Reset(LanguageRows(rows, as_str));
  } else {
    all_rows.Reset(Rows(all.SortedRows(), as_str));
  }
  if (!all_rows) return nullptr;
  return PyTuple_Pack(2, results.get(), all_rows.get());
}

PyObject* Count(PyObject*, PyObject* args, PyObject* kwargs) {
  try {
    return CountImpl(args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "zemb: internal error: %.200s", e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "zemb: internal error");
    return nullptr;
  }
}

// python -m zemb: the program's command line, on this process's standard
// input, output and error.
PyObject* MainImpl(PyObject* arguments) {
  Ref sequence(PySequence_Tuple(arguments));
  if (!sequence) return nullptr;
  std::vector<std::string> args;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence.get()); ++i) {
    PyObject* borrowed = PyTuple_GET_ITEM(sequence.get(), i);
    Py_INCREF(borrowed);
    Ref argument(borrowed);
    if (AppendPath(argument.get(), &args) < 0) return nullptr;
  }
  // The run takes SIGINT (and SIGPIPE) for itself; the interpreter's
  // handlers come back after it.
  struct sigaction interrupt = {};
  struct sigaction pipe = {};
  ::sigaction(SIGINT, nullptr, &interrupt);
  ::sigaction(SIGPIPE, nullptr, &pipe);
  int status = 1;
  Py_BEGIN_ALLOW_THREADS status = RunZemb(args);
  Py_END_ALLOW_THREADS ::sigaction(SIGINT, &interrupt, nullptr);
  ::sigaction(SIGPIPE, &pipe, nullptr);
  return PyLong_FromLong(status);
}

PyObject* Main(PyObject*, PyObject* arguments) {
  try {
    return MainImpl(arguments);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "zemb: internal error");
    return nullptr;
  }
}

PyMethodDef kMethods[] = {
    {"count",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Count)),
     METH_VARARGS | METH_KEYWORDS,
     "count($module, /, paths, exclude, git=False, by_file=False,\n"
     "      keep_going=True, threads=None, progress=None, languages=False,\n"
     "      ignore=True, binary=False, follow=True, unique=False,\n"
     "      exclude_dir=(), include_ext=(), exclude_ext=())\n"
     "--\n"
     "\n"
     "Counts each of paths (a sequence of str, bytes or os.PathLike, all\n"
     "str or all bytes) as zemb --json does and returns ([per path], rows):\n"
     "per path (path, exists, rows, missing, seconds, files, errors,\n"
     "skipped), each row (key, files, lines, bytes), with languages\n"
     "(language, files, lines, bytes, code, comment, blank). zemb.count\n"
     "builds its Report from this; call that instead."},
    {"main", Main, METH_O,
     "main($module, args, /)\n"
     "--\n"
     "\n"
     "Runs the zemb program with args (str or bytes, the arguments after\n"
     "the program's name) on file descriptors 0, 1 and 2, and returns its\n"
     "exit status. What python -m zemb runs."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "zemb._zemb",
                       "The native part of zemb: the walk behind zemb.count.",
                       0,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace
}  // namespace zemb::pyapi

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zemb(void) {
  PyObject* module = PyModule_Create(&zemb::pyapi::kModule);
  if (module == nullptr) return nullptr;
  if (PyModule_AddStringConstant(module, "__version__", ZEMB_VERSION) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
