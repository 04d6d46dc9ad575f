#include "module/fast_path.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/extension_key.h"
#include "core/walker.h"
#include "host/posix_file_system.h"
#include "module/counting.h"
#include "module/host_errors.h"
#include "module/host_reads_guard.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/traceback_entry.h"
#include "module/walk_path.h"
#include "module/zemb_module.h"

unsigned long ZEMB_fast_path_walks = 0;
unsigned long ZEMB_fast_path_guard_lookups = 0;
// Most calls count small trees, for which starting the parallel walk's
// workers (about 0.15 ms) costs more than the walk itself.
long ZEMB_fast_path_solo_nanoseconds = 3 * 1000 * 1000;

#if ZEMB_PY3

// On 3.x every call takes the generic path for now: the walk's proof and
// its stand-in for the host's recursion guard are written against 2.7's
// interpreter state.
namespace zemb::module {

void CaptureFastPathBaseline() {}
bool FastDirLineCount(PyObject*, PyObject**) { return false; }
bool FastItemLineCount(PyObject*, PyObject**) { return false; }

}  // namespace zemb::module

#else

namespace zemb::module {
namespace {

// How far above the depth of a directory's dir_line_count call the generic
// path's nested calls for that directory's entries reach, with the host's
// own os.path functions: map (+1), the per-entry step (+2),
// item_line_count (+3), then os.path.isdir or os.path.isfile (the call +4,
// its frame +5, stat.S_ISDIR +6 and stat.S_IFMT +7) and os.path.splitext
// (the call +4, its frame +5, genericpath._splitext +6, its string
// comparison +7). Every other call on the way (exists, listdir, join, open,
// os.stat, strip, print) stays below. Each directory level adds four calls.
// RecursionLimitTest checks that the generic path needs exactly this.
constexpr int kEntryPeak = 7;
constexpr int kCallsPerLevel = 4;

// How often the walk takes the interpreter lock back to let the host
// handle signals: often enough that Ctrl-C feels immediate.
constexpr std::int64_t kSignalCheckNanoseconds = 50 * 1000 * 1000;
// Applying one effect takes well under a microsecond.
constexpr std::size_t kEventsPerSignalCheck = 4096;

// What initialisation saw. References of our own, so identities stay
// meaningful; released when a later initialisation replaces it.
struct Baseline {
  OwnedRef os;
  // exists, isdir, isfile, join, splitext and every global they read, and
  // os.path, os.stat and os.listdir.
  HostReadsGuard reads;
};

// Never destroyed at exit: the interpreter may be gone by then.
Baseline* g_baseline = nullptr;

PyObject* const* PathFunctionNames() {
  const Names& n = State().names;
  static PyObject* names[5];
  names[0] = n.exists;
  names[1] = n.isdir;
  names[2] = n.isfile;
  names[3] = n.join;
  names[4] = n.splitext;
  return names;
}

bool ModuleNamed(PyObject* object, const char* name) {
  if (object == nullptr || !PyModule_CheckExact(object)) return false;
  const char* actual = PyModule_GetName(object);
  if (actual == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(actual, name) == 0;
}

bool BuiltinNamed(PyObject* object, const char* name) {
  return object != nullptr && PyCFunction_Check(object) &&
         std::strcmp(
             reinterpret_cast<PyCFunctionObject*>(object)->m_ml->ml_name,
             name) == 0;
}

bool FunctionFrom(PyObject* object, const char* module_name) {
  if (object == nullptr || !PyFunction_Check(object)) return false;
  PyObject* name =
      PyDict_GetItemString(PyFunction_GET_GLOBALS(object), "__name__");
  return name != nullptr && PyString_Check(name) &&
         std::strcmp(PyString_AS_STRING(name), module_name) == 0;
}

// True when the walk would meet exactly what initialisation saw. Only
// identity comparisons and lookups of str keys in string-keyed dicts: no
// host code runs, so no borrowed reference outlives its check.
bool NamesUnchanged() {
  const Baseline* b = g_baseline;
  if (b == nullptr) return false;
  ModuleState& state = State();
  const Names& n = state.names;
  if (!StringKeyedDict(state.namespace_) ||
      !StringKeyedDict(PyModule_GetDict(state.builtins))) {
    return false;
  }
  if (PeekName(n.os) != b->os.get() || !b->reads.Holds()) return false;
  if (PeekName(n.item_line_count) != state.own_item_line_count ||
      PeekName(n.dir_line_count) != state.own_dir_line_count) {
    return false;
  }
  PyObject* table = PeekName(n.file_extension_count);
  return table != nullptr && PyDict_CheckExact(table);
}

std::int64_t MonotonicNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Where in the generic path's nest of calls an effect or a failure
// happens: inside item_line_count for an entry |level| directories below
// the top (level 0: the path item_line_count was called with), or inside
// dir_line_count for a directory |level| below the top.
struct Site {
  bool in_item = false;
  int level = 0;
};

// The geometry of one fast walk: its top path and how it maps to the
// generic path's depths.
class WalkFrame {
 public:
  WalkFrame(std::string top, bool item_mode, int call_depth, int limit)
      : top_(std::move(top)),
        item_mode_(item_mode),
        call_depth_(call_depth),
        top_dir_depth_(item_mode ? call_depth + 1 : call_depth),
        limit_(limit) {}

  const std::string& top() const { return top_; }
  bool item_mode() const { return item_mode_; }

  // Is |path| below the top, as the walk joins names to it?
  bool Contains(std::string_view path) const {
    if (top_.empty() || path.size() <= top_.size() ||
        path.compare(0, top_.size(), top_) != 0) {
      return false;
    }
    return top_.back() == '/' || path[top_.size()] == '/';
  }

  // Directory levels below the top: the walk joins each name with one "/"
  // unless the directory already ends with one, and names hold no "/".
  int LevelOf(std::string_view path) const {
    if (path.size() <= top_.size()) return 0;
    std::size_t start = top_.size();
    if (!top_.empty() && top_.back() != '/') ++start;
    return 1 +
           static_cast<int>(std::count(path.begin() + start, path.end(), '/'));
  }

  // Can the generic path count the entries of a directory |level| below
  // the top without reaching the recursion limit?
  bool DirectoryFits(int level) const {
    return top_dir_depth_ + kCallsPerLevel * level + kEntryPeak <= limit_;
  }

  // The host's recursion depth inside the function of |site|.
  int DepthOf(const Site& site) const {
    if (site.in_item) {
      if (site.level == 0) return call_depth_;
      return top_dir_depth_ + kCallsPerLevel * site.level - 1;
    }
    return top_dir_depth_ + kCallsPerLevel * site.level;
  }

  // The traceback entries the generic path adds for a failure at |site|,
  // innermost first, up to (not including) the called function's own.
  void AddEntries(Site site) const {
    for (;;) {
      if (site.in_item) {
        if (site.level == 0) return;
        AddTracebackEntry(TracebackName::kItemLineCount);
        AddTracebackEntry(TracebackName::kPerEntryStep);
        site.in_item = false;
        --site.level;
      } else {
        if (site.level == 0) {
          if (item_mode_) AddTracebackEntry(TracebackName::kDirLineCount);
          return;
        }
        AddTracebackEntry(TracebackName::kDirLineCount);
        site.in_item = true;
      }
    }
  }

 private:
  const std::string top_;
  const bool item_mode_;
  const int call_depth_;     // inside the called function
  const int top_dir_depth_;  // inside dir_line_count of the top directory
  const int limit_;
};

// Runs |f|, a service the walk calls (on any of its threads), and gives a
// C++ exception that leaves it (a failed allocation: std::bad_alloc, or
// the std::length_error of a container that cannot grow) to the walk as
// the MemoryError it stands for: the walk takes failures as Status values
// only, and nothing may unwind through it.
template <typename F>
Status Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return Status::MemoryError();
  }
}

// The operating system's file system, watched: listings too deep for the
// recursion limit are refused (and the walk handed to the generic path),
// directories on the host's walk path outside this walk count as neither
// directory nor file, and the paths of failures are noted so they can be
// placed. Thread-safe: the walk may call it from several threads.
class WatchedFileSystem final : public FileSystem {
 public:
  WatchedFileSystem(const WalkFrame& frame, std::vector<DirectoryId> outer)
      : frame_(frame), outer_(std::move(outer)) {}

  bool too_deep() const { return too_deep_.load(std::memory_order_acquire); }

  // The first directory refused as too deep, if any.
  std::string TooDeepPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return too_deep_path_;
  }

  // Did listing |path| fail? (Else a failure naming it came from a file.)
  bool ListingFailed(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(listing_failures_.begin(), listing_failures_.end(),
                     path) != listing_failures_.end();
  }

  // The file whose read failed, for a read failure that names none.
  std::string ReadFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_failure_;
  }

  FileStatus Stat(const std::string& path) override {
    return OutsideWalkPath(posix_.Stat(path));
  }

  Status ListDirectory(const std::string& path,
                       std::vector<std::string>* names) override {
    return Guarded([&] {
      if (!Admit(path)) return TooDeep(path);
      return Noted(path, posix_.ListDirectory(path, names));
    });
  }

  Status ListDirectoryEntries(const std::string& path,
                              std::vector<DirEntry>* entries) override {
    return Guarded([&] {
      if (!Admit(path)) return TooDeep(path);
      Status s = Noted(path, posix_.ListDirectoryEntries(path, entries));
      if (s.ok()) DistrustUnreachableFiles(path, entries);
      return s;
    });
  }

  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override {
    return Guarded([&] {
      std::unique_ptr<ReadableFile> opened;
      Status s = posix_.OpenForRead(path, &opened);
      if (s.ok()) *file = Watched(std::move(opened), path);
      return s;
    });
  }

  Status OpenDirectory(const std::string& path, std::vector<DirEntry>* entries,
                       std::unique_ptr<DirectoryHandle>* directory) override {
    return Guarded([&] {
      if (!Admit(path)) return TooDeep(path);
      std::unique_ptr<DirectoryHandle> opened;
      Status s = posix_.OpenDirectory(path, entries, &opened);
      // Only a failed listing is the walk's failure; a handle opened for
      // lookups alone has a fallback.
      if (entries != nullptr) {
        s = Noted(path, std::move(s));
        if (s.ok()) DistrustUnreachableFiles(path, entries);
      }
      if (s.ok()) {
        *directory =
            std::make_unique<WatchedDirectory>(std::move(opened), *this);
      }
      return s;
    });
  }

 private:
  class WatchedFile final : public ReadableFile {
   public:
    WatchedFile(std::unique_ptr<ReadableFile> file, std::string path,
                WatchedFileSystem& owner)
        : file_(std::move(file)), path_(std::move(path)), owner_(owner) {}
    Status Read(char* buffer, std::size_t capacity, std::size_t* got) override {
      return Guarded([&] {
        return owner_.NotedRead(path_, file_->Read(buffer, capacity, got));
      });
    }
    Status ReadAt(char* buffer, std::size_t capacity, std::int64_t offset,
                  std::size_t* got) override {
      return Guarded([&] {
        return owner_.NotedRead(path_,
                                file_->ReadAt(buffer, capacity, offset, got));
      });
    }
    Status Stat(FileStatus* status) override { return file_->Stat(status); }

   private:
    std::unique_ptr<ReadableFile> file_;
    const std::string path_;
    WatchedFileSystem& owner_;
  };

  // A directory that may be read but not searched lists its files, yet
  // none of them has a status to take: the host finds each neither file
  // nor directory and counts it 0. The listing's "regular file" must not
  // send the walk to open them, so such entries go back to unknown, which
  // makes the walk ask for their status.
  static void DistrustUnreachableFiles(const std::string& path,
                                       std::vector<DirEntry>* entries) {
    bool any_regular = false;
    for (const DirEntry& entry : *entries) {
      any_regular |= entry.hint == EntryHint::kRegular;
    }
    if (!any_regular ||
        ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) {
      return;
    }
    for (DirEntry& entry : *entries) {
      if (entry.hint == EntryHint::kRegular) entry.hint = EntryHint::kUnknown;
    }
  }

  // Entries looked up in an open directory, watched as the path-based
  // calls are.
  class WatchedDirectory final : public DirectoryHandle {
   public:
    WatchedDirectory(std::unique_ptr<DirectoryHandle> directory,
                     WatchedFileSystem& owner)
        : directory_(std::move(directory)), owner_(owner) {}
    FileStatus StatEntry(const std::string& name,
                         const std::string& path) override {
      return owner_.OutsideWalkPath(directory_->StatEntry(name, path));
    }
    Status OpenEntryForRead(const std::string& name, const std::string& path,
                            std::unique_ptr<ReadableFile>* file) override {
      return Guarded([&] {
        std::unique_ptr<ReadableFile> opened;
        Status s = directory_->OpenEntryForRead(name, path, &opened);
        if (s.ok()) *file = owner_.Watched(std::move(opened), path);
        return s;
      });
    }
    // Watched as FileSystem::OpenDirectory is.
    Status OpenSubdirectory(
        const std::string& name, const std::string& path,
        std::vector<DirEntry>* entries,
        std::unique_ptr<DirectoryHandle>* directory) override {
      return Guarded([&] {
        if (!owner_.Admit(path)) return owner_.TooDeep(path);
        std::unique_ptr<DirectoryHandle> opened;
        Status s = owner_.Noted(
            path, directory_->OpenSubdirectory(name, path, entries, &opened));
        if (s.ok()) {
          DistrustUnreachableFiles(path, entries);
          *directory =
              std::make_unique<WatchedDirectory>(std::move(opened), owner_);
        }
        return s;
      });
    }

   private:
    std::unique_ptr<DirectoryHandle> directory_;
    WatchedFileSystem& owner_;
  };

  std::unique_ptr<ReadableFile> Watched(std::unique_ptr<ReadableFile> file,
                                        const std::string& path) {
    return std::make_unique<WatchedFile>(std::move(file), path, *this);
  }

  // A directory on the host's walk path outside this walk (a generic walk
  // further up called into this one) counts as neither file nor directory,
  // as the generic item_line_count counts it 0.
  FileStatus OutsideWalkPath(FileStatus status) const {
    if (status.type == FileType::kDirectory && !outer_.empty()) {
      DirectoryId id{status.device, status.inode};
      if (std::find(outer_.begin(), outer_.end(), id) != outer_.end()) {
        status.type = FileType::kOther;
      }
    }
    return status;
  }

  bool Admit(const std::string& path) const {
    return frame_.DirectoryFits(frame_.LevelOf(path));
  }

  Status TooDeep(const std::string& path) {
    // First, so the walk goes to the generic path even when noting the
    // path runs out of memory.
    too_deep_.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (too_deep_path_.empty()) too_deep_path_ = path;
    }
    return Status::OSError(ELOOP, path);
  }

  Status Noted(const std::string& path, Status s) {
    if (!s.ok()) {
      std::lock_guard<std::mutex> lock(mutex_);
      listing_failures_.push_back(path);
    }
    return s;
  }

  Status NotedRead(const std::string& path, Status s) {
    if (!s.ok() && !s.has_path()) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (read_failure_.empty()) read_failure_ = path;
    }
    return s;
  }

  const WalkFrame& frame_;
  const std::vector<DirectoryId> outer_;
  PosixFileSystem posix_;
  std::atomic<bool> too_deep_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> listing_failures_;
  std::string read_failure_;
  std::string too_deep_path_;
};

// Directories at which a walk on this thread was refused as too deep. The
// generic path that takes over offers the fast path every level on its
// way down again, and each of those walks would be refused at the same
// directory after walking everything above it once more: for a chain of
// directories that is cubic in its depth (the path lookups grow with it
// too), minutes for a chain of 2,000 under a limit of 8,000. A walk that
// would reach a remembered directory too deep for its own frame is not
// tried. Only ever a reason not to try: the generic path gives the same
// outcome, so a remembered directory that has gone costs nothing but time.
// Shared by the host's threads and only touched with the interpreter lock
// held. Made at first use and never destroyed, so neither a thread's exit
// nor the process's touches it.
constexpr std::size_t kRememberedRefusals = 64;
std::vector<std::string>& RefusedDirectories() {
  static auto* const refused = new std::vector<std::string>();
  return *refused;
}

bool RefusalForeseen(const WalkFrame& frame) {
  for (const std::string& path : RefusedDirectories()) {
    if (frame.Contains(path) && !frame.DirectoryFits(frame.LevelOf(path))) {
      return true;
    }
  }
  return false;
}

void RememberRefusal(std::string path) {
  std::vector<std::string>& refused = RefusedDirectories();
  if (path.empty() ||
      std::find(refused.begin(), refused.end(), path) != refused.end()) {
    return;
  }
  if (refused.size() == kRememberedRefusals) refused.erase(refused.begin());
  refused.push_back(std::move(path));
}

// One effect of the walk, to be applied under the lock in walk order.
struct Event {
  bool file;  // else a missing directory
  std::uint32_t level;
  std::uint32_t index;  // into the keys (file) or the missing paths
  std::int64_t lines;
  std::int64_t bytes;
};

// Makes room for one more element ahead of a push_back that must not fail,
// growing geometrically as push_back itself would.
template <typename T>
void ReserveOneMore(std::vector<T>& elements) {
  if (elements.size() < elements.capacity()) return;
  elements.reserve(std::max<std::size_t>(64, elements.capacity() * 2));
}

// Collects the walk's effects while the lock is released, and takes the
// lock back now and then to let the host handle signals.
class BufferingObserver final : public WalkObserver {
 public:
  BufferingObserver(const WalkFrame& frame, PyThreadState** released)
      : frame_(frame),
        released_(released),
        last_check_(MonotonicNanoseconds()) {}

  ~BufferingObserver() override {
    // Only reached with the lock held (see FastCount).
    Py_XDECREF(pending_type_);
    Py_XDECREF(pending_value_);
    Py_XDECREF(pending_traceback_);
  }

  // A file whose effect cannot be kept (out of memory) stops the walk with
  // a MemoryError there: the effects before it are all kept.
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    return Guarded([&] {
      std::string_view key = ExtensionKey(path);
      ReserveOneMore(events_);
      auto [it, added] = key_index_.try_emplace(
          std::string(key), static_cast<std::uint32_t>(keys_.size()));
      if (added) {
        try {
          keys_.emplace_back(key);
        } catch (...) {
          key_index_.erase(it);  // no index without its key
          throw;
        }
      }
      events_.push_back(Event{true,
                              static_cast<std::uint32_t>(frame_.LevelOf(path)),
                              it->second, lines, bytes});
      return Status();
    });
  }

  Status OnMissingDirectory(std::string_view path) override {
    return Guarded([&] {
      ReserveOneMore(events_);
      missing_.emplace_back(path);
      events_.push_back(
          Event{false, static_cast<std::uint32_t>(frame_.LevelOf(path)),
                static_cast<std::uint32_t>(missing_.size() - 1), 0, 0});
      return Status();
    });
  }

  // Stops the walk (as if interrupted, but without a host exception) once
  // the monotonic clock passes |deadline|.
  void StopAt(std::int64_t deadline) { deadline_ = deadline; }
  bool out_of_time() const { return out_of_time_; }

  bool InterruptRequested() override {
    if (interrupted_ || out_of_time_) return true;
    const std::int64_t now = MonotonicNanoseconds();
    if (deadline_ != 0 && now >= deadline_) {
      out_of_time_ = true;
      return true;
    }
    if (now - last_check_ < kSignalCheckNanoseconds) return false;
    last_check_ = now;
    PyEval_RestoreThread(*released_);
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&pending_type_, &pending_value_, &pending_traceback_);
      interrupted_ = true;
    }
    *released_ = PyEval_SaveThread();
    return interrupted_;
  }

  const std::vector<Event>& events() const { return events_; }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& missing() const { return missing_; }

  // The exception a signal handler raised during the walk, if any; the
  // caller takes it over. REQUIRES: the lock is held.
  bool TakePending(PyObject** type, PyObject** value, PyObject** traceback) {
    if (pending_type_ == nullptr) return false;
    *type = std::exchange(pending_type_, nullptr);
    *value = std::exchange(pending_value_, nullptr);
    *traceback = std::exchange(pending_traceback_, nullptr);
    return true;
  }

  // Where the walk was when it stopped for a signal: in the directory of
  // the last effect.
  Site CurrentSite() const {
    if (events_.empty()) return Site{false, 0};
    const Event& last = events_.back();
    int level = static_cast<int>(last.level);
    if (last.file && level > 0) --level;
    return Site{false, level};
  }

 private:
  const WalkFrame& frame_;
  PyThreadState** released_;
  std::int64_t last_check_;
  std::int64_t deadline_ = 0;
  bool out_of_time_ = false;
  bool interrupted_ = false;
  PyObject* pending_type_ = nullptr;
  PyObject* pending_value_ = nullptr;
  PyObject* pending_traceback_ = nullptr;
  std::vector<Event> events_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::uint32_t> key_index_;
  std::vector<std::string> missing_;
};

PyObject* NewInt(std::int64_t value) {
  return PyInt_FromSsize_t(static_cast<Py_ssize_t>(value));
}

// Where the walk's own failure |status| happened.
Site SiteOf(const Status& status, const WalkFrame& frame,
            const WatchedFileSystem& file_system,
            const BufferingObserver& observer) {
  switch (status.kind()) {
    case ErrorKind::kOSError:
      if (status.has_path()) {
        const bool listing = file_system.ListingFailed(status.path());
        return Site{!listing, frame.LevelOf(status.path())};
      }
      break;
    case ErrorKind::kIOError:
      if (status.has_path()) {
        return Site{true, frame.LevelOf(status.path())};
      } else {
        std::string file = file_system.ReadFailure();
        if (!file.empty()) return Site{true, frame.LevelOf(file)};
      }
      break;
    default:
      break;
  }
  return observer.CurrentSite();
}

// The key object of |index|, made once.
PyObject* KeyObject(const BufferingObserver& observer,
                    std::vector<OwnedRef>& keys, std::uint32_t index) {
  OwnedRef& key = keys[index];
  if (!key) {
    const std::string& text = observer.keys()[index];
    key.Reset(PyString_FromStringAndSize(text.data(),
                                         static_cast<Py_ssize_t>(text.size())));
  }
  return key.get();
}

bool IsPlainEntry(PyObject* entry) {
  if (!PyList_CheckExact(entry) || PyList_GET_SIZE(entry) != 3) return false;
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* item = PyList_GET_ITEM(entry, i);
    if (!PyInt_CheckExact(item) && !PyLong_CheckExact(item)) return false;
  }
  return true;
}

// Can no lookup or store in |table| run host code? True when every key it
// holds is an exact str: their hashes and comparisons are the host's own
// string ones. A key of any other type (a str subclass with its own
// __eq__ or __hash__, a unicode text) can run host code, or raise, in the
// comparisons a lookup makes.
bool AllKeysPlain(PyObject* table) {
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(table, &position, &key, &value)) {
    if (!PyString_CheckExact(key)) return false;
  }
  return true;
}

// Records the files of [begin, end), a run with no missing-directory line
// in it, with one store per key of the sums of its files, in the order the
// keys first appear. That leaves the table exactly as one store per file
// would, new lists included, at a fraction of the cost, but only where no
// host code can tell the difference: the table a plain dict whose keys are
// all exact strs (so no lookup or store compares through host code), each
// entry it already has for the run's keys a list of three plain integers
// (so no addition runs host code).
//
// Host code can still run while the objects are made: a new list may start
// the collector, and with it weakref callbacks, which may change, replace
// or rebind the table. So everything is made first, the table is looked up
// and checked only after that, and from the check to the last store
// nothing runs host code (integer additions and dict stores of exact strs
// start no collection, and the old entries they drop hold only integers).
// Running out of memory before the first store also leaves the run to
// the file-by-file store, which fails at the file where one store per file
// runs out. Returns 1 when done, 0 when the run must be recorded file by
// file (nothing has been stored then), -1 on a failure.
int RecordSums(const BufferingObserver& observer, const Event* begin,
               const Event* end, std::vector<OwnedRef>& keys) {
  struct Sum {
    std::int64_t files = 0;
    std::int64_t lines = 0;
    std::int64_t bytes = 0;
  };
  std::vector<Sum> sums(observer.keys().size());
  std::vector<std::uint32_t> order;
  for (const Event* event = begin; event != end; ++event) {
    Sum& sum = sums[event->index];
    if (sum.files == 0) order.push_back(event->index);
    if (__builtin_add_overflow(sum.files, 1, &sum.files) ||
        __builtin_add_overflow(sum.lines, event->lines, &sum.lines) ||
        __builtin_add_overflow(sum.bytes, event->bytes, &sum.bytes)) {
      return 0;
    }
  }

  // Each key's new list, holding the run's sums for now. Kept out of the
  // collector's sight until it is stored, so that host code run by a
  // collection meanwhile cannot reach a list that is not finished.
  auto file_by_file = [] {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return -1;
    PyErr_Clear();
    return 0;
  };
  std::vector<OwnedRef> updated(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (KeyObject(observer, keys, order[k]) == nullptr) return file_by_file();
    const Sum& sum = sums[order[k]];
    OwnedRef values[3] = {OwnedRef(NewInt(sum.files)),
                          OwnedRef(NewInt(sum.lines)),
                          OwnedRef(NewInt(sum.bytes))};
    if (!values[0] || !values[1] || !values[2]) return file_by_file();
    OwnedRef list(PyList_New(3));
    if (!list) return file_by_file();
    PyObject_GC_UnTrack(list.get());
    for (Py_ssize_t i = 0; i < 3; ++i) {
      PyList_SET_ITEM(list.get(), i, values[i].release());
    }
    updated[k] = std::move(list);
  }

  // No host code runs from here to the last store.
  ModuleState& state = State();
  OwnedRef table(LookupName(state.names.file_extension_count));
  if (!table) {
    PyErr_Clear();  // the run file by file raises it where it belongs
    return 0;
  }
  if (!PyDict_CheckExact(table.get()) || !AllKeysPlain(table.get())) return 0;
  std::vector<OwnedRef> entries(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    PyObject* entry = PyDict_GetItem(table.get(), keys[order[k]].get());
    if (entry == nullptr) continue;
    if (!IsPlainEntry(entry)) return 0;
    entries[k] = OwnedRef::Borrow(entry);
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    PyObject* entry = entries[k].get();
    if (entry == nullptr) continue;
    PyObject* list = updated[k].get();
    for (Py_ssize_t i = 0; i < 3; ++i) {
      // The old value is the left operand, as one store per file has it.
      PyObject* added =
          PyNumber_Add(PyList_GET_ITEM(entry, i), PyList_GET_ITEM(list, i));
      if (added == nullptr) return file_by_file();  // nothing stored yet
      Py_SETREF(PyList_GET_ITEM(list, i), added);
    }
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    PyObject_GC_Track(updated[k].get());
    if (PyDict_SetItem(table.get(), keys[order[k]].get(), updated[k].get()) !=
        0) {
      return -1;
    }
  }
  return 1;
}

// Applies the walk's effects in order, then its outcome: the result, or
// the failure raised with its traceback entries.
PyObject* Apply(const WalkFrame& frame, BufferingObserver& observer,
                const WatchedFileSystem& file_system, const Status& status,
                const std::optional<std::int64_t>& total) {
  ModuleState& state = State();
  PyThreadState* thread = PyThreadState_GET();
  const int depth = thread->recursion_depth;
  // The depth goes back to the caller's however this ends, a C++
  // exception (std::bad_alloc) included.
  struct DepthRestorer {
    PyThreadState* thread;
    int depth;
    ~DepthRestorer() { thread->recursion_depth = depth; }
  } restore_depth{thread, depth};
  std::vector<OwnedRef> keys(observer.keys().size());
  const Site* failed_at = nullptr;
  Site event_site;
  std::size_t applied = 0;
  const std::vector<Event>& events = observer.events();
  // Where the next run of file events ends, and whether it was recorded
  // by its sums already.
  std::size_t run_end = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    event_site = Site{event.file, static_cast<int>(event.level)};
    if (event.file && i >= run_end) {
      run_end = i;
      while (run_end < events.size() && events[run_end].file) ++run_end;
      if (PyErr_CheckSignals() != 0) {
        failed_at = &event_site;
        break;
      }
      // Host code that a collection runs meanwhile finds the depth of the
      // run's first file.
      thread->recursion_depth = frame.DepthOf(event_site);
      int summed = run_end - i > 1 ? RecordSums(observer, &events[i],
                                                events.data() + run_end, keys)
                                   : 0;
      if (summed < 0) {
        failed_at = &event_site;
        break;
      }
      if (summed > 0) {
        i = run_end - 1;
        continue;
      }
    }
    // A long list of effects still lets Ctrl-C through promptly; it stops
    // the application there, as it would have stopped the walk.
    if (++applied % kEventsPerSignalCheck == 0 && PyErr_CheckSignals() != 0) {
      failed_at = &event_site;
      break;
    }
    // Host code that runs meanwhile (a stream's write, a number's
    // addition) finds the depth the generic path would have.
    thread->recursion_depth = frame.DepthOf(event_site);
    int rc;
    if (event.file) {
      PyObject* key = KeyObject(observer, keys, event.index);
      OwnedRef lines(NewInt(event.lines));
      OwnedRef bytes(NewInt(event.bytes));
      rc = (key && lines && bytes) ? RecordFile(key, lines.get(), bytes.get())
                                   : -1;
    } else {
      const std::string& path = observer.missing()[event.index];
      OwnedRef text(PyString_FromStringAndSize(
          path.data(), static_cast<Py_ssize_t>(path.size())));
      OwnedRef items(text ? PyTuple_Pack(3, state.texts.missing_prefix,
                                         text.get(), state.texts.missing_suffix)
                          : nullptr);
      OwnedRef printed(
          items ? PyObject_Call(state.builtin.print, items.get(), nullptr)
                : nullptr);
      rc = printed ? 0 : -1;
    }
    if (rc != 0) {
      failed_at = &event_site;
      break;
    }
  }
  thread->recursion_depth = depth;

  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  const bool pending = observer.TakePending(&type, &value, &traceback);
  if (failed_at != nullptr) {
    // The first failure in walk order wins; a signal taken later is
    // dropped with the walk.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    frame.AddEntries(*failed_at);
    return nullptr;
  }
  if (pending) {
    PyErr_Restore(type, value, traceback);
    frame.AddEntries(observer.CurrentSite());
    return nullptr;
  }
  if (!status.ok()) {
    SetHostError(status);
    frame.AddEntries(SiteOf(status, frame, file_system, observer));
    return nullptr;
  }
  if (!total) return NewNone();
  return NewInt(*total);
}

bool PlainPath(PyObject* path) {
  return PyString_CheckExact(path) &&
         std::memchr(PyString_AS_STRING(path), '\0',
                     static_cast<std::size_t>(PyString_GET_SIZE(path))) ==
             nullptr;
}

bool FastCount(PyObject* path, bool item_mode, PyObject** result) {
  if (!PlainPath(path)) return false;
  PyThreadState* thread = PyThreadState_GET();
  if (thread->use_tracing) return false;
  if (!NamesUnchanged()) return false;

  WalkFrame frame(
      std::string(PyString_AS_STRING(path),
                  static_cast<std::size_t>(PyString_GET_SIZE(path))),
      item_mode, thread->recursion_depth, Py_GetRecursionLimit());
  if (!frame.DirectoryFits(0) || RefusalForeseen(frame)) return false;

  // The walk first runs on this thread alone for a few milliseconds; only
  // a tree it cannot finish in that time is walked again, from the start,
  // in parallel. Nothing has been applied to the host when the first
  // attempt is dropped.
  std::unique_ptr<WatchedFileSystem> file_system;
  std::unique_ptr<BufferingObserver> observer;
  PyThreadState* released = nullptr;
  Status status;
  std::optional<std::int64_t> total;
  const int processors = AvailableProcessors();
  const long solo_nanoseconds = ZEMB_fast_path_solo_nanoseconds;
  released = PyEval_SaveThread();
  // No C++ exception may leave this block: the lock is released.
  try {
    for (int threads : {1, processors}) {
      const bool last_attempt = threads == processors;
      if (!last_attempt && solo_nanoseconds <= 0) continue;
      file_system =
          std::make_unique<WatchedFileSystem>(frame, CurrentWalkPath());
      observer = std::make_unique<BufferingObserver>(frame, &released);
      if (!last_attempt) {
        observer->StopAt(MonotonicNanoseconds() + solo_nanoseconds);
      }
      total.reset();
      WalkOptions options;
      options.threads = threads;
      // The workers end with the walk (unless something else in the
      // process uses the task library), so their private tables never
      // reach other code.
      options.private_descriptor_tables = true;
      Walker walker(*file_system, *observer, options);
      status = item_mode ? walker.CountItem(frame.top(), &total)
                         : walker.CountDirectory(frame.top(), &total);
      // An attempt that ran out of time has no host exception with it
      // (a signal would have stopped it first), so dropping it here,
      // without the lock, is safe.
      if (last_attempt || !observer->out_of_time() || file_system->too_deep()) {
        break;
      }
    }
  } catch (...) {
    status = Status::MemoryError();
  }
  PyEval_RestoreThread(released);
  if (!file_system || !observer) {
    PyErr_NoMemory();
    *result = nullptr;
    return true;
  }

  if (file_system->too_deep()) {
    try {
      RememberRefusal(file_system->TooDeepPath());
    } catch (const std::bad_alloc&) {
      // Only a reason not to try again: the generic path gives the same.
    }
    PyObject *type, *value, *traceback;
    if (!observer->TakePending(&type, &value, &traceback)) return false;
    // A signal arrived before the walk was handed over: it ends the call
    // before anything is applied.
    PyErr_Restore(type, value, traceback);
    frame.AddEntries(Site{false, 0});
    *result = nullptr;
    return true;
  }
  ++ZEMB_fast_path_walks;
  *result = Apply(frame, *observer, *file_system, status, total);
  return true;
}

// The baseline for the module's os as it stands, or nullptr when the fast
// path cannot stand in for it.
std::unique_ptr<Baseline> GatherBaseline() {
  ModuleState& state = State();
  const Names& n = state.names;
  auto b = std::make_unique<Baseline>();
  // Each object is held as soon as it is found: the lookups after it
  // compare keys, which may be host code.
  b->os = OwnedRef::Borrow(PyDict_GetItem(state.namespace_, n.os));
  if (!ModuleNamed(b->os.get(), "os")) return nullptr;
  PyObject* os_dict = PyModule_GetDict(b->os.get());  // lives with os
  OwnedRef os_path = OwnedRef::Borrow(PyDict_GetItem(os_dict, n.path));
  OwnedRef os_stat = OwnedRef::Borrow(PyDict_GetItem(os_dict, n.stat));
  OwnedRef os_listdir = OwnedRef::Borrow(PyDict_GetItem(os_dict, n.listdir));
  if (!ModuleNamed(os_path.get(), "posixpath") ||
      !BuiltinNamed(os_stat.get(), "stat") ||
      !BuiltinNamed(os_listdir.get(), "listdir")) {
    return nullptr;
  }
  PyObject* path_dict = PyModule_GetDict(os_path.get());  // lives with it
  PyObject* const* names = PathFunctionNames();
  const char* homes[5] = {"genericpath", "genericpath", "genericpath",
                          "posixpath", "posixpath"};
  OwnedRef functions[5];
  for (int i = 0; i < 5; ++i) {
    functions[i] = OwnedRef::Borrow(PyDict_GetItem(path_dict, names[i]));
    if (!FunctionFrom(functions[i].get(), homes[i])) return nullptr;
  }
  // The walk reads these names itself; the functions' closure covers what
  // they read in turn (os.stat among it, through genericpath's os).
  HostReadsGuard& reads = b->reads;
  if (!reads.Record(os_dict, n.path) || !reads.Record(os_dict, n.stat) ||
      !reads.Record(os_dict, n.listdir)) {
    return nullptr;
  }
  PyObject* roots[5];
  for (int i = 0; i < 5; ++i) {
    if (!reads.Record(path_dict, names[i])) return nullptr;
    roots[i] = functions[i].get();
  }
  if (!reads.Gather(roots, 5)) return nullptr;
  // The closure must see the functions through the very os the module
  // has: exists, isdir and isfile call os.stat through their module's os.
  PyObject* generic_globals = PyFunction_GET_GLOBALS(functions[0].get());
  if (!StringKeyedDict(generic_globals) ||
      PyDict_GetItem(generic_globals, n.os) != b->os.get()) {
    return nullptr;
  }
  return b;
}

}  // namespace

void CaptureFastPathBaseline() {
  std::unique_ptr<Baseline> gathered;
  try {
    gathered = GatherBaseline();
  } catch (const std::bad_alloc&) {
    // Without a baseline every call takes the generic path.
  }
  ZEMB_fast_path_guard_lookups = gathered ? gathered->reads.lookups() : 0;
  // The new baseline is in place before the old one's references go:
  // releasing them may run host code, which may call in again.
  std::unique_ptr<Baseline> old(g_baseline);
  g_baseline = gathered.release();
  old.reset();
}

bool FastDirLineCount(PyObject* dir, PyObject** result) {
  return FastCount(dir, /*item_mode=*/false, result);
}

bool FastItemLineCount(PyObject* path, PyObject** result) {
  return FastCount(path, /*item_mode=*/true, result);
}

}  // namespace zemb::module

#endif  // ZEMB_PY3
