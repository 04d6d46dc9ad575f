// The Git index read without libgit2: the paths of the entries of an index
// file (gitformat-index(5)), versions 2 to 4, split (the "link" extension
// and its shared index) or sparse (directory entries with "sdir").
//
// libgit2 costs --git more than the walk it filters (loading it and the
// libraries it needs, then its set-up, which reads the system's CA
// certificates). The common repository needs none of it. The reader
// answers where it is sure; what it does not take on (a mandatory
// extension of another kind, a path libgit2 would refuse) it declines with
// the reason, and the caller asks libgit2. A damaged file (its checksum
// does not match, it ends early, its parts do not fit) is refused: no
// reader is asked to make sense of it.

#ifndef ZEMB_SOURCE_GIT_INDEX_H_
#define ZEMB_SOURCE_GIT_INDEX_H_

#include <functional>
#include <string>
#include <string_view>

#include "source/git_config.h"
#include "source/git_repository.h"
#include "system/file_system.h"

namespace zemb::native_git {

enum class IndexRead {
  kRead,      // every path was visited
  kDeclined,  // left to libgit2; *why says why
  kDamaged,   // the file is damaged; *why says how
};

// Calls |visit| with the path of each file entry of the index file
// contents |data|, in the file's order (a path in conflict once per
// stage); the directory entries of a sparse index are not visited (what
// they hold is not checked out). The checksum at the end is checked unless
// it is all zeros (index.skipHash). A split index is declined here, as its
// shared index is another file. |visit| may have been called before a
// return other than kRead.
IndexRead ReadIndexData(std::string_view data,
                        const std::function<void(std::string_view)>& visit,
                        std::string* why);

// ReadIndexData as a yes or no: true for kRead.
bool ParseIndex(std::string_view data,
                const std::function<void(std::string_view)>& visit,
                std::string* why);

// The index file |path| read through |files|, with the shared index of a
// split index from the same folder. No file is an empty index, as for
// libgit2; a file that cannot be read is declined.
IndexRead ReadIndexFile(FileSystem& files, const std::string& path,
                        const std::function<void(std::string_view)>& visit,
                        std::string* why);

}  // namespace zemb::native_git

#endif  // ZEMB_SOURCE_GIT_INDEX_H_
