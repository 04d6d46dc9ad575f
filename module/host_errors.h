// The host exception for a failure of the native services.

#ifndef ZEMB_MODULE_HOST_ERRORS_H_
#define ZEMB_MODULE_HOST_ERRORS_H_

#include "system/status.h"
#include "module/path_form.h"
#include "module/python.h"

namespace zemb::module {

// Sets the exception the host itself raises for |status|: OSError and
// IOError with the errno, its text and the path as filename (through the
// host's own PyErr_SetFromErrno* helpers), EOFError "EOF when reading a
// line", KeyboardInterrupt, TypeError, MemoryError. The filename is of
// |form|'s type (a byte string without one). REQUIRES: !status.ok().
void SetHostError(const Status& status, const PathForm* form = nullptr);

// The backstop of every entry point the host calls: turns the C++
// exception being handled into a host exception (MemoryError for
// std::bad_alloc, SystemError otherwise). Call only inside a catch block.
void SetErrorFromCurrentException();

}  // namespace zemb::module

#endif  // ZEMB_MODULE_HOST_ERRORS_H_
