// GitTracked: the files that the index of a Git repository tracks, as seen
// from one directory of its work tree.
//
// The index is read once when the set is made; what `git ls-files` lists is
// what it holds. It is read by source/git_index.h where that reader takes the
// repository on (most are), else with libgit2.

#ifndef ZEMB_SOURCE_GIT_TRACKED_H_
#define ZEMB_SOURCE_GIT_TRACKED_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zemb {

// Who reads the index.
enum class GitReader {
  kNativeThenLibgit2,  // source/git_index.h, and libgit2 where it declines
  kNative,             // source/git_index.h alone: a decline is an error
  kLibgit2,            // libgit2 alone
};

// Why a set could not be made.
enum class GitProblem {
  kNone,
  kNoWorkTree,  // the directory lies in no work tree (or a bare repository)
  kIndex,       // the index cannot be read: damaged, or of a kind not read
};

// Immutable once made, so any number of threads may ask it at once.
class GitTracked final {
 public:
  // The tracked files below the directory |dir| (links followed to find
  // where it lies). Null, with *error set to a sentence naming |dir|, when
  // |dir| lies in no work tree (outside every repository, or in a bare
  // one) or the index cannot be read. All readers give the same set and
  // the same sentences; the tests choose one.
  // *problem (when not null) says which of the two it was.
  static std::unique_ptr<GitTracked> Load(
      const std::string& dir, std::string* error,
      GitReader reader = GitReader::kNativeThenLibgit2,
      GitProblem* problem = nullptr);

  // |relative| is a path below the directory, its components joined by
  // "/" ("src/a.c"). A tracked file there?
  bool IsFile(std::string_view relative) const {
    return files_.count(relative) != 0;
  }
  // A directory there with a tracked file somewhere below it?
  bool HoldsFiles(std::string_view relative) const {
    return directories_.count(relative) != 0;
  }
  // Every tracked file, sorted.
  std::vector<std::string> Files() const;

 private:
  enum class Native { kLoaded, kFailed, kDeclined };
  static Native LoadNative(const std::string& dir,
                           std::unique_ptr<GitTracked>* tracked,
                           std::string* error, GitProblem* problem);
  static std::unique_ptr<GitTracked> LoadWithLibgit2(const std::string& dir,
                                                     std::string* error,
                                                     GitProblem* problem);
  // |path|, a path of the index, when it lies below |prefix| ("" or
  // "sub/dir/").
  void Add(std::string_view path, std::string_view prefix);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Set files_;
  Set directories_;
};

}  // namespace zemb

#endif  // ZEMB_SOURCE_GIT_TRACKED_H_
