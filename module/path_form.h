// The path a fast count starts from, in the two forms it takes: the bytes
// the native walk uses, and the host's own type (bytes, or on 3.x str),
// which every path, key and file name handed back to host code must have.

#ifndef ZEMB_MODULE_PATH_FORM_H_
#define ZEMB_MODULE_PATH_FORM_H_

#include <string>
#include <string_view>

#include "module/owned_ref.h"
#include "module/python.h"

namespace zemb::module {

class PathForm final {
 public:
  PathForm() = default;
  PathForm(const PathForm&) = delete;
  PathForm& operator=(const PathForm&) = delete;

  // Takes |path| when the walk can stand in for the host's path functions
  // on it: an exact byte string without a NUL byte, or on 3.x an exact str
  // without a NUL that the file-system encoding encodes (as os.stat and
  // os.listdir would) and decodes back to itself. False otherwise; no
  // exception is left set.
  bool Take(PyObject* path);

  // The top as the walk sees it.
  const std::string& bytes() const { return bytes_; }

  // |walked|, a path the walk made by joining names below the top (or the
  // top itself), as the host's os.path.join would have made it: the same
  // bytes, or the top's own str followed by the rest of the names decoded
  // the way os.listdir decodes them. A new reference, or nullptr with the
  // exception set.
  PyObject* HostPath(std::string_view walked) const;

  // |key|, the extension the core gives for a file below the top, as
  // os.path.splitext and strip give it on a path of the top's type (3.x
  // str.strip also takes off the Unicode blanks). A new reference, or
  // nullptr with the exception set.
  PyObject* HostKey(std::string_view key) const;

  // Is the top a str (3.x)?
  bool text() const { return text_; }

 private:
  std::string bytes_;
  OwnedRef top_;  // the argument itself
  bool text_ = false;
};

}  // namespace zemb::module

#endif  // ZEMB_MODULE_PATH_FORM_H_
