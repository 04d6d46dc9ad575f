#include "module/path_form.h"

#include <cstring>

#include "module/module_state.h"

namespace zemb::module {
namespace {

bool HasNul(const char* data, std::size_t size) {
  return std::memchr(data, '\0', size) != nullptr;
}

// Names below the top, decoded as os.listdir decodes them (3.x). The names
// are joined with "/", which every such encoding keeps as it is, so
// decoding the joined rest gives the names' decodings joined.
PyObject* DecodeNames(std::string_view bytes) {
  return DecodeFileSystemNames(bytes.data(),
                               static_cast<Py_ssize_t>(bytes.size()));
}

// Can str.strip() take off more than the ASCII blanks the core removed?
// Only a character outside printable ASCII at either end can be one of
// the other characters 3.x counts as white space.
bool MayHaveOtherBlanks(std::string_view key) {
  if (key.empty()) return false;
  auto outside = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x21 || u > 0x7e;
  };
  return outside(key.front()) || outside(key.back());
}

}  // namespace

bool PathForm::Take(PyObject* path) {
  text_ = false;
  bytes_.clear();
  top_.Reset();
  if (PyBytes_CheckExact(path)) {
    const char* data = PyBytes_AS_STRING(path);
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(path));
    if (HasNul(data, size)) return false;
    bytes_.assign(data, size);
    top_ = OwnedRef::Borrow(path);
    return true;
  }
  if (kTextPaths && PyUnicode_CheckExact(path)) {
    OwnedRef encoded(EncodeFileSystemPath(path));
    if (!encoded) {
      PyErr_Clear();
      return false;
    }
    const char* data = PyBytes_AS_STRING(encoded.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    if (HasNul(data, size)) return false;
    // Only a top that its bytes decode back to: then every key and path
    // the walk hands back decodes the way the host's own would read.
    OwnedRef decoded(DecodeNames(std::string_view(data, size)));
    if (!decoded) {
      PyErr_Clear();
      return false;
    }
    const int same = PyUnicode_Compare(decoded.get(), path);
    if (same != 0) {
      PyErr_Clear();
      return false;
    }
    bytes_.assign(data, size);
    top_ = OwnedRef::Borrow(path);
    text_ = true;
    return true;
  }
  return false;
}

PyObject* PathForm::HostPath(std::string_view walked) const {
  if (!text_) {
    return NewBytes(walked.data(), static_cast<Py_ssize_t>(walked.size()));
  }
  // The walk's paths all begin with the top's bytes; the generic path's
  // begin with the top itself, which may not be what its bytes decode to.
  if (walked.size() < bytes_.size() ||
      walked.compare(0, bytes_.size(), bytes_) != 0) {
    PyErr_SetString(PyExc_SystemError, "ZEMB: a path outside the walk");
    return nullptr;
  }
  if (walked.size() == bytes_.size()) {
    Py_INCREF(top_.get());
    return top_.get();
  }
  OwnedRef rest(DecodeNames(walked.substr(bytes_.size())));
  if (!rest) return nullptr;
  return PyUnicode_Concat(top_.get(), rest.get());
}

PyObject* PathForm::HostKey(std::string_view key) const {
  if (!text_) return NewBytes(key.data(), static_cast<Py_ssize_t>(key.size()));
  OwnedRef decoded(DecodeNames(key));
  if (!decoded || !MayHaveOtherBlanks(key)) return decoded.release();
  // An exact str: its strip is the interpreter's own C code.
  return PyObject_CallMethodObjArgs(decoded.get(), State().names.strip,
                                    nullptr);
}

}  // namespace zemb::module
