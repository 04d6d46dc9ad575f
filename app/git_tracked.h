// GitTracked: the files that the index of a Git repository tracks, as seen
// from one directory of its work tree.
//
// The index is read once, with libgit2, when the set is made; what
// `git ls-files` lists is what it holds.

#ifndef ZEMB_APP_GIT_TRACKED_H_
#define ZEMB_APP_GIT_TRACKED_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zemb {

// Immutable once made, so any number of threads may ask it at once.
class GitTracked final {
 public:
  // The tracked files below the directory |dir| (links followed to find
  // where it lies). Null, with *error set to a sentence naming |dir|, when
  // |dir| lies in no work tree (outside every repository, or in a bare
  // one) or the index cannot be read.
  static std::unique_ptr<GitTracked> Load(const std::string& dir,
                                          std::string* error);

  // |relative| is a path below the directory, its components joined by
  // "/" ("src/a.c"). A tracked file there?
  bool IsFile(std::string_view relative) const {
    return files_.count(relative) != 0;
  }
  // A directory there with a tracked file somewhere below it?
  bool HoldsFiles(std::string_view relative) const {
    return directories_.count(relative) != 0;
  }

 private:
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

#endif  // ZEMB_APP_GIT_TRACKED_H_
