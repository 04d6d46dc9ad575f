// OwnedRef: sole owner of one reference to a host object.

#ifndef ZEMB_MODULE_OWNED_REF_H_
#define ZEMB_MODULE_OWNED_REF_H_

#include <utility>

#include "module/python.h"

namespace zemb::module {

// Move-only: a reference has one owner, and moving hands it over. Empty is
// nullptr. The destructor releases the reference, so an OwnedRef must only
// be destroyed while the interpreter lock is held. Every function of
// module/ keeps its new references in these instead of an exit label.
class OwnedRef final {
 public:
  OwnedRef() = default;
  // Takes over |object|, a new reference or nullptr (a failed call).
  explicit OwnedRef(PyObject* object) : object_(object) {}
  // Adds a reference of its own to the borrowed |object|.
  static OwnedRef Borrow(PyObject* object) {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

  // Takes over |object| and releases the old reference last, so that a
  // destructor run by the release sees a consistent owner.
  void Reset(PyObject* object = nullptr) {
    PyObject* old = std::exchange(object_, object);
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

// A new reference to None.
inline PyObject* NewNone() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Sets the pending exception (if any) aside for the life of the object
// and puts it back at the end, dropping whatever was raised meanwhile: for
// clean-up that must not disturb a failure on its way out. Not copyable.
class ExceptionSetAside final {
 public:
  ExceptionSetAside() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ExceptionSetAside(const ExceptionSetAside&) = delete;
  ExceptionSetAside& operator=(const ExceptionSetAside&) = delete;
  ~ExceptionSetAside() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace zemb::module

#endif  // ZEMB_MODULE_OWNED_REF_H_
