// The module's entry points: what the host and the launcher call.

#ifndef ZEMB_MODULE_ZEMB_MODULE_H_
#define ZEMB_MODULE_ZEMB_MODULE_H_

#include "module/python.h"

extern "C" {

// The host calls this to initialise the module (PyInit_ZEMB on 3.x,
// initZEMB on 2.7: python.h); a failure is left as the pending exception.
ZEMB_MODULE_EXPORT zemb::module::ModuleInitResult ZEMB_MODULE_INIT(void);

// 0 at load. An embedding launcher that starts the module as its main
// program sets it to non-zero before initZEMB runs: __name__ then becomes
// "__main__" and the dialogue runs during initialisation.
ZEMB_MODULE_EXPORT extern int ZEMB_module_is_main;
}

#endif  // ZEMB_MODULE_ZEMB_MODULE_H_
