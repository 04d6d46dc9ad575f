// The torture trees that both the core's walks and the zemb program are
// pointed at, built below a TortureTree.

#ifndef ZEMB_TESTS_TORTURE_TORTURE_TREES_H_
#define ZEMB_TESTS_TORTURE_TORTURE_TREES_H_

#include <string>

#include "system/unique_fd.h"
#include "tests/torture/torture_support.h"

namespace zemb::testing {

// "d": 3000 nested directories "d", each holding f.txt (one line, 2 bytes).
constexpr int kChainDepth = 3000;
void BuildChain(const TortureTree& tree);

// "t": t/f0.c, t/a/f1.c, t/a/b/f2.c, t/p/fp.h, t/r/fr.h and links that lead
// back up at depths 1 to 5, between siblings (t/p/q -> ../r, t/r/s ->
// ../p), through an absolute path, and t/x/again -> ../a, a directory
// that is not an ancestor (walked again, as any directory link is).
void BuildCycles(const TortureTree& tree);

// "r": broken links, links to links (to a file and to a directory), a
// link loop, a self link, a link through a file, a chain of 5 links.
// "links": a chain of 60 links, past the system's limit per lookup, so
// its head has no status.
void BuildLinks(const TortureTree& tree);

// "s": a.txt, a FIFO nobody writes to, a link to it, links to /dev/null,
// /dev/zero and /dev/urandom, and the listening UNIX socket s/sock, open
// while the returned descriptor is.
UniqueFd BuildSpecialFiles(const TortureTree& tree);

// "o": names with newlines, blanks at both ends, control bytes, invalid
// UTF-8, and a file and a directory with names of 255 bytes.
void BuildOddNames(const TortureTree& tree);
std::string Name255();  // the 255-byte file name in "o"

// Trees whose permissions forbid reading or searching: unreadable/ (a file
// of mode 0), unlistable/ (a sub-directory of mode 0311), unsearchable/
// (a sub-directory of mode 0644), searchonly/ (0111), locked_top/ (0),
// behind/inner below behind/ of mode 0644.
void BuildLocked(const TortureTree& tree);

}  // namespace zemb::testing

#endif  // ZEMB_TESTS_TORTURE_TORTURE_TREES_H_
