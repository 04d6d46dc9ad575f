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
#if ZEMB_PY3
  // As the host's own main: output that cannot be flushed at exit is a
  // failure too.
  if (Py_FinalizeEx() != 0 && status == 0) status = 120;
#else
  Py_Finalize();
#endif
  return status;
}

}  // namespace

#if ZEMB_PY3

int RunModuleAsMain(int argc, char** argv, const char* interpreter) {
  // Built in, so that this binary's own module is the one imported.
  if (PyImport_AppendInittab("ZEMB", PyInit_ZEMB) != 0) return 1;
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // sys.argv as given, no option of it read by the host, and sys.path
  // left as the host makes it (no entry for the launcher's folder).
  config.parse_argv = 0;
  PyStatus status =
      PyConfig_SetBytesString(&config, &config.program_name, interpreter);
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesArgv(&config, argc, argv);
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    // Exits with the host's message (or the status of a SystemExit).
    Py_ExitStatusException(status);
  }
  return ImportAsMain();
}

#else

int RunModuleAsMain(int argc, char** argv, const char* interpreter) {
  // The host keeps the pointer: it must live as long as the interpreter.
  static char program[4096];
  PyOS_snprintf(program, sizeof program, "%s", interpreter);
  Py_SetProgramName(program);
  // Built in, so that this binary's own module is the one imported.
  if (PyImport_AppendInittab("ZEMB", initZEMB) != 0) return 1;
  Py_Initialize();
  PySys_SetArgvEx(argc, argv, 0);
  return ImportAsMain();
}

#endif

}  // namespace zemb::module
