/*
 * Turns native failures into the host's pending exception: SetHostError goes by the kind of a
 * Status, SetErrorFromCurrentException by the type of the C++ exception in flight. Neither returns
 * a result, so the caller must still return its own failure value.
 */
#include "module/host_errors.h"

#include <cerrno>
#include <exception>
#include <new>

#include "module/owned_ref.h"

namespace zemb::module {

void SetHostError(const Status& status) {
  switch (status.kind()) {
    case ErrorKind::kOk:
      PyErr_SetString(PyExc_SystemError, "ZEMB: no failure to report");
      return;
    case ErrorKind::kOSError:
    case ErrorKind::kIOError: {
      PyObject* type =
          status.kind() == ErrorKind::kOSError ? PyExc_OSError : PyExc_IOError;
      // The host's helpers read errno and format the text themselves.
      errno = status.error_number();
      if (!status.has_path()) {
        PyErr_SetFromErrno(type);
        return;
      }
      OwnedRef path(NewBytes(status.path().data(),
                             static_cast<Py_ssize_t>(status.path().size())));
      if (!path) return;
      // Set again because making the path object may have changed errno, which the next call
      // reads.
      errno = status.error_number();
      PyErr_SetFromErrnoWithFilenameObject(type, path.get());
      return;
    }
    case ErrorKind::kEOFError:
      PyErr_SetString(PyExc_EOFError, "EOF when reading a line");
      return;
    case ErrorKind::kKeyboardInterrupt:
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return;
    case ErrorKind::kTypeError:
      PyErr_SetString(PyExc_TypeError, status.text().c_str());
      return;
    case ErrorKind::kMemoryError:
      PyErr_NoMemory();
      return;
  }
  PyErr_SetString(PyExc_SystemError, "ZEMB: unknown failure");
}

void SetErrorFromCurrentException() {
  try {
    // Rethrows the handled exception only to sort it by type; with none in flight this ends in
    // std::terminate. std::bad_alloc derives from std::exception, so its handler must come first.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "ZEMB: internal error: %.200s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "ZEMB: internal error");
  }
}

}  // namespace zemb::module
