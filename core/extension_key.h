// ExtensionKey: the tally key of a counted file's path.

#ifndef ZEMB_CORE_EXTENSION_KEY_H_
#define ZEMB_CORE_EXTENSION_KEY_H_

#include <string_view>

namespace zemb {

// The extension of the last component of |path| (POSIX splitext: from the
// last dot to the end, when that dot lies in the last component and some
// character before it in the component is not a dot; empty otherwise), with
// leading and trailing blanks, tabs, LF, VT, FF and CR removed. Letter case
// is kept. The result is a view into |path|.
//
//   "a/b.tar.gz" -> ".gz"    "x." -> "."     ".bashrc" -> ""
//   "dir.d/file" -> ""       "n.txt " -> ".txt"
std::string_view ExtensionKey(std::string_view path);

}  // namespace zemb

#endif  // ZEMB_CORE_EXTENSION_KEY_H_
