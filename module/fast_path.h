// The fast path of dir_line_count and item_line_count: the core's native
// walk, run without the interpreter lock, whose results are then applied
// to the host in walk order.
//
// It is taken only when every name the generic path would look up during
// the walk still holds what initialisation saw: the os module and its
// listdir and stat, os.path and its exists, isdir, isfile, join and
// splitext, every global those five functions read while they run,
// transitively (stat's and genericpath's functions and constants,
// posixpath's separators, os.error...; see host_reads_guard.h), the
// module's own item_line_count and dir_line_count, and a plain dict as
// fileExtensionCount; the argument must be a plain byte
// string, and no trace or profile function may be set. The walk must also
// stay where the host's recursion limit cannot be reached: the generic
// path's nested calls would meet it there, so a tree that deep is left to
// the generic path, which fails the way the host does.
//
// Applying the results follows the generic path exactly: each counted file
// is recorded by RecordFile (so the table gets a new list per store and a
// rebound or vanished table fails where it would), each missing directory
// is printed through the builtin print, both at the recursion depth the
// generic path would have there; the first failure in walk order stops it
// and is raised with the traceback entries the generic path would have
// added on its way out. A Ctrl-C during the walk stops it within about
// 50 ms: the files counted so far are applied and KeyboardInterrupt is
// raised.

#ifndef ZEMB_MODULE_FAST_PATH_H_
#define ZEMB_MODULE_FAST_PATH_H_

#include "module/python.h"

namespace zemb::module {

// Notes what os and its functions, and everything those functions read,
// are right after initialisation has imported them, replacing (and
// releasing) what an earlier initialisation noted. Without it, or when
// they are not the host's own POSIX functions, the fast path is never
// taken. Never fails.
void CaptureFastPathBaseline();

// dir_line_count(dir) and item_line_count(path) on the fast path. False
// when the fast path does not apply; nothing the host can observe has
// happened then, and the caller takes the generic path. Otherwise true,
// with *result the function's result (a new reference) or nullptr with the
// exception set and the traceback entries of the module functions the
// failure left below the called one (the called function adds its own).
bool FastDirLineCount(PyObject* dir, PyObject** result);
bool FastItemLineCount(PyObject* path, PyObject** result);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FAST_PATH_H_
