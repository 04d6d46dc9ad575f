// The module's exported symbols.

#ifndef ZEMB_MODULE_ZEMB_MODULE_H_
#define ZEMB_MODULE_ZEMB_MODULE_H_

#include "module/python.h"

#define ZEMB_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

// The host calls this to initialise the module; a failure is left as the
// pending exception. CPython 3 names it PyInit_ZEMB and takes the module
// from it.
#if ZEMB_PY3
ZEMB_MODULE_EXPORT PyObject* PyInit_ZEMB(void);
#else
ZEMB_MODULE_EXPORT void initZEMB(void);
#endif

// 0 at load. An embedding launcher that starts the module as its main
// program sets it to non-zero before initZEMB runs: __name__ then becomes
// "__main__" and the dialogue runs during initialisation.
ZEMB_MODULE_EXPORT extern int ZEMB_module_is_main;

// How many walks the fast path has completed in this process. Nothing in
// the module reads it: it lets tests and diagnostics see which path a call
// took, since host code cannot tell them apart by anything but time.
ZEMB_MODULE_EXPORT extern unsigned long ZEMB_fast_path_walks;

// How many dict lookups the fast path's check of what the host's os.path
// functions read makes per call, as the last initialisation gathered it;
// 0 when the fast path is never taken. For tests and diagnostics.
ZEMB_MODULE_EXPORT extern unsigned long ZEMB_fast_path_guard_lookups;

// How long, in nanoseconds, the fast path walks on the calling thread alone
// before it hands the rest of the walk to the parallel walk's workers; 0 or
// less (the default) walks in parallel at once, starting workers as work
// is queued. For tests and benchmarks of either walk.
ZEMB_MODULE_EXPORT extern long ZEMB_fast_path_solo_nanoseconds;

// The same bound in entries taken (less than 0: none, the default),
// whichever comes first: for tests, which hand a walk over at the same
// point every time.
ZEMB_MODULE_EXPORT extern long ZEMB_fast_path_solo_entries;

// How many files the walk of the fast path collects before it
// takes the interpreter lock and stores them in the table, while the walk
// goes on; 4,096 by default, less than 1 counts as 1. For tests, which set
// it low so that small trees are stored in many batches.
ZEMB_MODULE_EXPORT extern long ZEMB_fast_path_early_store_files;
}

#endif  // ZEMB_MODULE_ZEMB_MODULE_H_
