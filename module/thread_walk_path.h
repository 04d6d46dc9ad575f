// The directories on the current walk path of this thread, so that a
// directory link leading back to one of them is not walked again.
//
// dir_line_count pushes its directory (by device and inode) for the time it
// lists and counts it; item_line_count counts 0 for a directory already on
// the path. Kept per thread: each host thread that counts has a walk of its
// own.

#ifndef ZEMB_MODULE_THREAD_WALK_PATH_H_
#define ZEMB_MODULE_THREAD_WALK_PATH_H_

#include <vector>

#include "core/walk_path.h"
#include "module/python.h"

namespace zemb::module {

// The device and inode of the directory |path| names (a byte string, or a
// text encoded the way the host encodes file names), links followed. False
// when |path| is neither, cannot be encoded, or has no status; never sets
// an exception.
bool DirectoryIdOf(PyObject* path, DirectoryId* id);

// Is |path| a directory already on this thread's walk path?
bool OnThreadWalkPath(PyObject* path);

// This thread's walk path, outermost first.
const std::vector<DirectoryId>& CurrentWalkPath();

// Puts the directory |path| on the walk path for the life of the object.
// Does nothing when its identity cannot be taken; ok() is false when there
// was no memory to hold it. Not copyable.
class WalkPathEntry final {
 public:
  explicit WalkPathEntry(PyObject* path);
  WalkPathEntry(const WalkPathEntry&) = delete;
  WalkPathEntry& operator=(const WalkPathEntry&) = delete;
  ~WalkPathEntry();

  bool ok() const { return ok_; }

 private:
  bool pushed_ = false;
  bool ok_ = true;
};

}  // namespace zemb::module

#endif  // ZEMB_MODULE_THREAD_WALK_PATH_H_
