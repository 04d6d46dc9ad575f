// zemb-python: the ZEMB module run as the main program of an embedded
// CPython 2.7, as "python -m" would run a module: the dialogue runs while
// the module initialises, and a failure ends with the host's traceback and
// status 1.

#include "module/launcher.h"

int main(int argc, char** argv) {
  return zemb::module::RunModuleAsMain(argc, argv, ZEMB_PYTHON_INTERPRETER);
}
