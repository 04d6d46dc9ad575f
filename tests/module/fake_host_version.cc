// Preloaded into the interpreter by the tests, this makes the host report
// a 2.6 version text, as an older interpreter loading the module would.

extern "C" __attribute__((visibility("default"))) const char* Py_GetVersion(
    void) {
  return "2.6.9 (default, stand-in for an older host)";
}
