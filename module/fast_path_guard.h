// Whether a call of dir_line_count or item_line_count may take the fast
// path: only when every name the generic path would look up during the walk
// still holds what initialisation saw. That is the os module and its
// listdir and stat, os.path and its exists, isdir, isfile, join and
// splitext, every global those five functions read while they run,
// transitively (stat's and genericpath's functions and constants,
// posixpath's separators, os.error...; see host_reads_guard.h), the
// module's own item_line_count and dir_line_count, and a plain dict as
// fileExtensionCount. The argument must be a plain path (PathForm::Take),
// and nothing may watch the calls the generic path would make (a trace or
// profile function, an audit hook, a monitoring tool: CallsWatched).

#ifndef ZEMB_MODULE_FAST_PATH_GUARD_H_
#define ZEMB_MODULE_FAST_PATH_GUARD_H_

#include "module/path_form.h"
#include "module/python.h"

namespace zemb::module {

// Notes in the current module's state (State()) what os and its
// functions, and everything those functions read, are right after its
// initialisation has imported them. Without it, or when they are not the
// host's own POSIX functions, that module's functions never take the fast
// path. Never fails.
void CaptureFastPathBaseline();

// May a count of |path| go fast? On true, *form holds the path in the
// walk's form. Only identity comparisons and lookups of str keys in
// string-keyed dicts, after the path is taken: no host code runs.
bool MayGoFast(PyObject* path, PathForm* form);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FAST_PATH_GUARD_H_
