// The Git index read without libgit2: the repository found as
// git_repository_open_ext(dir, 0) finds it, and the paths of the entries
// of its index.
//
// libgit2 costs --git more than the walk it filters (loading it and the
// libraries it needs, then its set-up, which reads the system's CA
// certificates). The common repository needs none of it: a `.git`
// directory or file, a config that changes nothing about where the work
// tree is, and an index of version 2, 3 or 4. Each function here answers
// only where it is sure libgit2 would answer the same; anything else (a
// bare repository, core.worktree, a split or sparse index, a damaged file,
// a path libgit2 would refuse) it declines with the reason, and the caller
// asks libgit2.

#ifndef ZEMB_SOURCE_GIT_INDEX_H_
#define ZEMB_SOURCE_GIT_INDEX_H_

#include <functional>
#include <string>
#include <string_view>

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
};

// The repository of the directory |real_dir| (a real path, as realpath(3)
// gives it): from there upwards a `.git` directory that looks like a
// repository or a `.git` file naming one, on the file system where the
// search began.
Found FindRepository(const std::string& real_dir, Repository* repository,
                     std::string* why);

// Does the repository config |text| leave the repository as its place
// says it is? False, with *why, when it sets core.worktree, a core.bare
// that is not false, a repository format or extensions, includes, or has
// a line this reader does not take apart with certainty.
bool ConfigIsPlain(std::string_view text, std::string* why);

// Calls |visit| with the path of each entry of the index file contents
// |data|, in the file's order (a path in conflict once per stage). False,
// with *why, when the file is not one this reader takes on: not version 2
// to 4, truncated or malformed, a mandatory extension (split or sparse
// index), an entry that is not a file, link or gitlink, or a path libgit2
// refuses. |visit| may have been called before a false return.
bool ParseIndex(std::string_view data,
                const std::function<void(std::string_view)>& visit,
                std::string* why);

// ParseIndex on the file |path|, read at once. No file is an empty index,
// as for libgit2; a file that cannot be read is declined.
bool ReadIndexFile(const std::string& path,
                   const std::function<void(std::string_view)>& visit,
                   std::string* why);

// realpath(3) as a string; empty when it fails.
std::string RealPath(const std::string& path);

}  // namespace zemb::native_git

#endif  // ZEMB_SOURCE_GIT_INDEX_H_
