// The fast path of dir_line_count and item_line_count: the core's native
// walk, run without the interpreter lock, whose results are then put into
// the host in walk order as the generic path would have (fast_results.h).
//
// It is taken only where it cannot be told apart from the generic path:
// when every name the generic path would look up still holds what
// initialisation saw (fast_path_guard.h), and where the generic path's
// nested calls stay below the host's recursion limit (recursion_model.h):
// a tree deeper than that is left to the generic path, which fails the way
// the host does. A Ctrl-C during the walk stops it within a few ms: the
// files counted so far are applied and KeyboardInterrupt is raised.

#ifndef ZEMB_MODULE_FAST_PATH_H_
#define ZEMB_MODULE_FAST_PATH_H_

#include "module/outcome.h"
#include "system/file_system.h"
#include "module/python.h"

namespace zemb::module {

// dir_line_count(dir) and item_line_count(path) on the fast path.
// kDeclined: the fast path does not apply, nothing the host can observe has
// happened, and the caller takes the generic path. kDone: *result is the
// function's result (a new reference). kRaised: *result is nullptr, the
// exception is set with the traceback entries of the module functions the
// failure left below the called one (the called function adds its own).
// The walk reads the tree through |file_system| (the POSIX one, or a fake
// in a test), from any of its threads.
Outcome FastDirLineCount(FileSystem& file_system, PyObject* dir,
                         PyObject** result);
Outcome FastItemLineCount(FileSystem& file_system, PyObject* path,
                          PyObject** result);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FAST_PATH_H_
