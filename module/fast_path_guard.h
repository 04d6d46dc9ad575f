// Whether a call of dir_line_count or item_line_count may take the fast
// path: only when every name the generic path would look up during the walk
// still holds what initialisation saw. That is the os module and its
// listdir and stat, os.path and its exists, isdir, isfile, join and
// splitext, every global those five functions read while they run,
// transitively (stat's and genericpath's functions and constants,
// posixpath's separators, os.error...; see host_reads_guard.h), the
// module's own item_line_count and dir_line_count, and a plain dict as
// fileExtensionCount. The argument must be a plain byte string, and no
// trace or profile function may be set.

#ifndef ZEMB_MODULE_FAST_PATH_GUARD_H_
#define ZEMB_MODULE_FAST_PATH_GUARD_H_

#include "module/python.h"

namespace zemb::module {

// Notes what os and its functions, and everything those functions read,
// are right after initialisation has imported them, replacing (and
// releasing) what an earlier initialisation noted. Without it, or when
// they are not the host's own POSIX functions, the fast path is never
// taken. Never fails.
void CaptureFastPathBaseline();

// May a count of |path| go fast? Only identity comparisons and lookups of
// str keys in string-keyed dicts: no host code runs.
bool MayGoFast(PyObject* path);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_FAST_PATH_GUARD_H_
