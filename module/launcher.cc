#include "module/launcher.h"

#include "module/python.h"
#include "module/zemb_module.h"

namespace zemb::module {
namespace {

// Imports ZEMB as the main module of the started interpreter and ends it.
int ImportAsMain() {
  ZEMB_module_is_main = 1;
  PyObject* module = PyImport_ImportModule("ZEMB");
  int status = 0;
  if (module == nullptr) {
    PyErr_Print();
    status = 1;
  }
  Py_XDECREF(module);
  return EndHost(status);
}

}  // namespace

int RunModuleAsMain(int argc, char** argv, const char* interpreter) {
  // Built in, so that this binary's own module is the one imported.
  if (!StartHost(argc, argv, interpreter, ZEMB_MODULE_INIT)) return 1;
  return ImportAsMain();
}

}  // namespace zemb::module
