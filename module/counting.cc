// item_line_count, dir_line_count and the per-entry step.
//
// Each first offers the call to the fast path (fast_path.h), which counts
// natively when nothing the walk would look up has changed since
// initialisation. Otherwise the generic path below does what the rules
// say, through host objects: every module-level name is looked up at its
// use, every service is called as a host object, so rebinding os,
// item_line_count, dir_line_count or fileExtensionCount changes what it
// reaches, and the host's recursion guard counts each nested call.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "core/line_counter.h"
#include "module/fast_path.h"
#include "module/function_object.h"
#include "module/functions.h"
#include "module/host_calls.h"
#include "module/interpreter_state.h"
#include "module/module_state.h"
#include "module/owned_ref.h"
#include "module/record_file.h"
#include "module/thread_walk_path.h"
#include "system/posix_file_system.h"

namespace zemb::module {
namespace {

// Reads the descriptor |fd| of a host file object to its end and sets
// *lines by the host's rule for binary lines: one per LF, one more for
// bytes after the last LF. The lines are counted block by block, never all
// held. The interpreter lock is released around each read, as the host's
// readlines does, and a pending signal is handled after each block, so
// Ctrl-C stops a long file promptly. 0, or -1 with the exception set.
int CountDescriptorLines(int fd, std::int64_t* lines) {
  // A buffer for this file alone: next to the host calls that open and
  // close it, its allocation costs nothing, and a buffer kept per thread
  // would need a destructor at thread exit, whose registration the C
  // library cannot fail gracefully when memory runs out.
  std::optional<ReadBuffer> owned_buffer;
  try {
    owned_buffer.emplace();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  ReadBuffer& buffer = *owned_buffer;
  LineCounter counter;
  for (;;) {
    ssize_t got;
    int error;
    Py_BEGIN_ALLOW_THREADS got = ::read(fd, buffer.data(), buffer.size());
    error = errno;
    Py_END_ALLOW_THREADS if (got < 0) {
      if (error == EINTR) {
        if (PyErr_CheckSignals() != 0) return -1;
        continue;
      }
      // As readlines reports it: the errno and its text, no file name.
      errno = error;
      PyErr_SetFromErrno(PyExc_IOError);
      return -1;
    }
    if (got == 0) break;
    counter.Add(buffer.data(), static_cast<std::size_t>(got));
    if (PyErr_CheckSignals() != 0) return -1;
  }
  *lines = counter.lines();
  return 0;
}

// The file system the fast path walks: the process's own. Stateless, so
// one serves every thread; never destroyed, so no exit touches it.
FileSystem& HostFileSystem() {
  static auto* const file_system = new PosixFileSystem();
  return *file_system;
}

// open(path, "rb") with the builtin taken at initialisation, its lines
// counted, and the file released (which closes it) before returning.
int CountFileLines(PyObject* path, std::int64_t* lines) {
  ModuleState& state = State();
  OwnedRef file(
      CallBuiltinWith2(state.builtin.open, path, state.texts.mode_rb));
  if (!file) return -1;
  NativeFileRead native;
  if (native.Take(file.get())) {
    const bool counted = RoomForCalls(kReadLinesCalls) &&
                         CountDescriptorLines(native.fd(), lines) == 0;
    if (!NativeFileRead::kCloseAfterRead) return counted ? 0 : -1;
    // Closed before it is released, after a failed read too (keeping its
    // exception).
    if (!counted) {
      ExceptionSetAside failure;
      OwnedRef closed(
          PyObject_CallMethod(file.get(), const_cast<char*>("close"), nullptr));
      return -1;
    }
    OwnedRef closed(
        PyObject_CallMethod(file.get(), const_cast<char*>("close"), nullptr));
    return closed ? 0 : -1;
  }
  // Not a file object after all: count what readlines gives.
  OwnedRef read_lines(
      PyObject_CallMethod(file.get(), const_cast<char*>("readlines"), nullptr));
  if (!read_lines) return -1;
  const Py_ssize_t count = PyObject_Size(read_lines.get());
  if (count < 0) return -1;
  *lines = count;
  return 0;
}

PyObject* NewZero() {
  PyObject* zero = State().int_0;
  Py_INCREF(zero);
  return zero;
}

// os.path.<function>(path) for the os that the name finds now.
PyObject* CallOsPath(PyObject* function_name, PyObject* path) {
  ModuleState& state = State();
  OwnedRef os(LookupName(state.names.os));
  if (!os) return nullptr;
  OwnedRef function(GetAttr2(os.get(), state.names.path, function_name));
  if (!function) return nullptr;
  return CallHostWith1(function.get(), path);
}

}  // namespace

PyObject* ItemLineCount(PyObject* path) {
  PyObject* fast_result = nullptr;
  if (FastItemLineCount(HostFileSystem(), path, &fast_result) != Outcome::kDeclined) {
    return fast_result;
  }

  ModuleState& state = State();
  int is_directory = TruthOf(CallOsPath(state.names.isdir, path));
  if (is_directory < 0) return nullptr;
  if (is_directory) {
    // A link back to a directory being counted further up: walking it
    // again would count the same files over and over.
    if (OnThreadWalkPath(path)) return NewZero();
    OwnedRef dir_line_count(LookupName(state.names.dir_line_count));
    if (!dir_line_count) return nullptr;
    return CallHostWith1(dir_line_count.get(), path);
  }
  int is_file = TruthOf(CallOsPath(state.names.isfile, path));
  if (is_file < 0) return nullptr;
  if (!is_file) return NewZero();

  std::int64_t line_count = 0;
  if (CountFileLines(path, &line_count) != 0) return nullptr;

  OwnedRef os(LookupName(state.names.os));
  if (!os) return nullptr;
  OwnedRef stat(PyObject_GetAttr(os.get(), state.names.stat));
  if (!stat) return nullptr;
  OwnedRef file_info(CallHostWith1(stat.get(), path));
  if (!file_info) return nullptr;
  OwnedRef file_size(PyObject_GetAttr(file_info.get(), state.names.st_size));
  if (!file_size) return nullptr;

  OwnedRef parts(CallOsPath(state.names.splitext, path));
  if (!parts) return nullptr;
  OwnedRef extension(PyObject_GetItem(parts.get(), state.int_1));
  if (!extension) return nullptr;
  OwnedRef key(
      PyObject_CallMethodObjArgs(extension.get(), state.names.strip, nullptr));
  if (!key) return nullptr;

  OwnedRef count(NewIntFromSize(static_cast<Py_ssize_t>(line_count)));
  if (!count) return nullptr;
  if (RecordFile(key.get(), count.get(), file_size.get()) != 0) return nullptr;
  return count.release();
}

PyObject* DirLineCount(PyObject* dir) {
  ModuleState& state = State();
  OwnedRef record(NewCaptureRecord(dir));
  if (!record) return nullptr;

  PyObject* fast_result = nullptr;
  if (FastDirLineCount(HostFileSystem(), dir, &fast_result) != Outcome::kDeclined) {
    return fast_result;
  }

  int exists = TruthOf(CallOsPath(state.names.exists, dir));
  if (exists < 0) return nullptr;
  if (!exists) {
    OwnedRef items(PyTuple_Pack(3, state.texts.missing_prefix, dir,
                                state.texts.missing_suffix));
    if (!items || PrintTuple(items.get()) != 0) return nullptr;
    return NewNone();
  }

  OwnedRef step(NewFunction(FunctionKind::kPerEntryStep, record.get()));
  if (!step) return nullptr;
  WalkPathEntry on_walk_path(dir);
  if (!on_walk_path.ok()) return PyErr_NoMemory();
  OwnedRef os(LookupName(state.names.os));
  if (!os) return nullptr;
  OwnedRef listdir(PyObject_GetAttr(os.get(), state.names.listdir));
  if (!listdir) return nullptr;
  OwnedRef listing(CallHostWith1(listdir.get(), dir));
  if (!listing) return nullptr;
  OwnedRef counts(CallWith2(state.builtin.map, step.get(), listing.get()));
  step.Reset();
  if (!counts) return nullptr;
  return CallBuiltinWith1(state.builtin.sum, counts.get());
}

PyObject* PerEntryStep(CaptureRecord* record, PyObject* item) {
  ModuleState& state = State();
  OwnedRef item_line_count(LookupName(state.names.item_line_count));
  if (!item_line_count) return nullptr;
  OwnedRef os(LookupName(state.names.os));
  if (!os) return nullptr;
  OwnedRef join(GetAttr2(os.get(), state.names.path, state.names.join));
  if (!join) return nullptr;
  OwnedRef joined(CallHostWith2(join.get(), record->dir, item));
  if (!joined) return nullptr;
  OwnedRef count(CallHostWith1(item_line_count.get(), joined.get()));
  // A sub-directory that vanished after its directory test gives None; it
  // counts 0 in its parent's sum instead of failing the whole count.
  if (count.get() == Py_None) return NewZero();
  return count.release();
}

}  // namespace zemb::module
