// The module's entry points: what the host and the launcher call.

#ifndef ZEMB_MODULE_ZEMB_MODULE_H_
#define ZEMB_MODULE_ZEMB_MODULE_H_

#include "module/python.h"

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
}

#endif  // ZEMB_MODULE_ZEMB_MODULE_H_
