// Runs the module as the main program of an embedded interpreter.

#ifndef ZEMB_MODULE_LAUNCHER_H_
#define ZEMB_MODULE_LAUNCHER_H_

namespace zemb::module {

// Starts the host interpreter (CPython 2.7 or 3.x) with |argv| as
// sys.argv, sets the main-module flag and imports ZEMB, so the whole
// dialogue runs during its initialisation. On a failure prints the host's
// traceback on standard error and returns 1 (a SystemExit ends the process
// with its own status, as the interpreter does); 0 otherwise. |interpreter| is the interpreter's executable, from
// which the host finds its standard library (PYTHONHOME, when set, wins).
int RunModuleAsMain(int argc, char** argv, const char* interpreter);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_LAUNCHER_H_
