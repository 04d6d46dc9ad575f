#include "module/launcher.h"

#include "module/python.h"
#include "module/zemb_module.h"

namespace zemb::module {

int RunModuleAsMain(int argc, char** argv, const char* interpreter) {
  // The host keeps the pointer: it must live as long as the interpreter.
  static char program[4096];
  PyOS_snprintf(program, sizeof program, "%s", interpreter);
  Py_SetProgramName(program);
  // Built in, so that this binary's own module is the one imported.
  if (PyImport_AppendInittab("ZEMB", initZEMB) != 0) return 1;
  Py_Initialize();
  PySys_SetArgvEx(argc, argv, 0);
  ZEMB_module_is_main = 1;
  PyObject* module = PyImport_ImportModule("ZEMB");
  int status = 0;
  if (module == nullptr) {
    PyErr_Print();
    status = 1;
  }
  Py_XDECREF(module);
  Py_Finalize();
  return status;
}

}  // namespace zemb::module
