// Where a directory's Git repository is, found without libgit2 as
// git_repository_open_ext(dir, 0) finds it, and the whole-file reads the
// Git readers share. Files are read and tested through a FileSystem, so
// that tests may fake them; only ownership is asked of the system itself.
//
// Each function answers only where it is sure libgit2 would answer the
// same; anything else (a bare repository, core.worktree, a path libgit2
// would refuse) it declines with the reason, and the caller asks libgit2.

#ifndef ZEMB_SOURCE_GIT_REPOSITORY_H_
#define ZEMB_SOURCE_GIT_REPOSITORY_H_

#include <string>

#include "system/file_system.h"

namespace zemb::native_git {

enum class Found {
  kRepository,  // *repository is set
  kNone,        // libgit2 would find no repository either
  kDeclined,    // left to libgit2; *why says why
};

struct Repository {
  std::string work_tree;   // its real path, ending in "/"
  std::string index_file;  // the index of this work tree (its own in a
                           // linked worktree)
  std::string common_dir;  // where info/exclude and the config are (the
                           // main repository's for a linked worktree)
};

// The repository of the directory |real_dir| (a real path, as realpath(3)
// gives it): from there upwards a `.git` directory that looks like a
// repository or a `.git` file naming one, on the file system where the
// search began. The second form looks through the POSIX file system.
Found FindRepository(FileSystem& files, const std::string& real_dir,
                     Repository* repository, std::string* why);
Found FindRepository(const std::string& real_dir, Repository* repository,
                     std::string* why);

enum class Read { kRead, kMissing, kFailed };

// The whole regular file |path| into *bytes. kMissing when there is no
// such file; kFailed, with *why, when it cannot be opened or read or is no
// regular file.
Read ReadWholeFile(FileSystem& files, const std::string& path,
                   std::string* bytes, std::string* why);

// realpath(3) as a string; empty when it fails.
std::string RealPath(const std::string& path);

}  // namespace zemb::native_git

#endif  // ZEMB_SOURCE_GIT_REPOSITORY_H_
