#include "module/thread_walk_path.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <utility>

#include "module/owned_ref.h"

namespace zemb::module {
namespace {

// Made when a thread's outermost walk starts and freed when it ends, so a
// thread that exits holds none: a thread_local with a destructor would
// have the C library register it at first use, and a registration that
// finds no memory ends the process.
thread_local std::vector<DirectoryId>* t_walk_path = nullptr;

const std::vector<DirectoryId> kNoWalkPath;

bool StatDirectory(const char* path, DirectoryId* id) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  return true;
}

}  // namespace

bool DirectoryIdOf(PyObject* path, DirectoryId* id) {
  if (PyBytes_Check(path)) {
    const char* bytes = PyBytes_AS_STRING(path);
    if (std::strlen(bytes) != static_cast<size_t>(PyBytes_GET_SIZE(path))) {
      return false;  // a NUL byte: no such file name
    }
    return StatDirectory(bytes, id);
  }
  if (PyUnicode_Check(path)) {
    // The host's os.stat encodes a text path with the file-system encoding
    // (and, on 3.x, its error handler).
    OwnedRef encoded(EncodeFileSystemPath(path));
    if (!encoded) {
      PyErr_Clear();
      return false;
    }
    return DirectoryIdOf(encoded.get(), id);
  }
  return false;
}

bool OnThreadWalkPath(PyObject* path) {
  if (t_walk_path == nullptr) return false;
  DirectoryId id;
  if (!DirectoryIdOf(path, &id)) return false;
  return zemb::OnWalkPath(id, nullptr, *t_walk_path);
}

const std::vector<DirectoryId>& CurrentWalkPath() {
  return t_walk_path != nullptr ? *t_walk_path : kNoWalkPath;
}

WalkPathEntry::WalkPathEntry(PyObject* path) {
  DirectoryId id;
  if (!DirectoryIdOf(path, &id)) return;
  try {
    if (t_walk_path == nullptr) t_walk_path = new std::vector<DirectoryId>();
    t_walk_path->push_back(id);
    pushed_ = true;
  } catch (const std::bad_alloc&) {
    ok_ = false;
    if (t_walk_path != nullptr && t_walk_path->empty()) {
      delete std::exchange(t_walk_path, nullptr);
    }
  }
}

WalkPathEntry::~WalkPathEntry() {
  if (!pushed_) return;
  t_walk_path->pop_back();
  if (t_walk_path->empty()) delete std::exchange(t_walk_path, nullptr);
}

}  // namespace zemb::module
