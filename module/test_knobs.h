// What the module exports for tests, benchmarks and diagnostics only:
// counters to read and settings of the fast path to change, found by name
// (ctypes). Nothing in the module's behaviour towards host code depends
// on them but how a walk is split among threads and batches.

#ifndef ZEMB_MODULE_TEST_KNOBS_H_
#define ZEMB_MODULE_TEST_KNOBS_H_

#include "module/python.h"

extern "C" {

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

#endif  // ZEMB_MODULE_TEST_KNOBS_H_
