// Runs git in a tree a test built, for the tests that compare with what
// git says: HOME and XDG_CONFIG_HOME at the tree's root, no system config,
// so that no user's settings reach the test.

#ifndef ZEMB_TESTS_SOURCE_GIT_RUNNER_H_
#define ZEMB_TESTS_SOURCE_GIT_RUNNER_H_

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {

inline bool HaveGit() { return !std::string(ZEMB_GIT).empty(); }

// The environment every git and zemb run of these tests gets.
inline std::vector<std::string> GitTestEnvironment(
    const testing::ScopedTempTree& tree) {
  return {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + tree.root(),
          "XDG_CONFIG_HOME=" + tree.root()};
}

// The NUL-separated names of |out| (git's -z output).
inline std::set<std::string> SplitNul(const std::string& out) {
  std::set<std::string> names;
  for (std::size_t start = 0, nul;
       (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
    names.insert(out.substr(start, nul - start));
  }
  return names;
}

// git in a tree of its own: HOME there, no system config.
class Git {
 public:
  explicit Git(const testing::ScopedTempTree& tree) : tree_(tree) {}

  // git |args| in the tree's directory |dir|; its standard output. The
  // test fails unless it exits with |status|.
  std::string operator()(const std::string& dir,
                         const std::vector<std::string>& args,
                         int status = 0) const {
    std::vector<std::string> all = {"-c", "user.name=x",
                                    "-c", "user.email=y",
                                    "-c", "init.defaultBranch=main",
                                    "-c", "advice.detachedHead=false"};
    all.insert(all.end(), args.begin(), args.end());
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(tree_.Path(".git-out").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(tree_.Path(".git-err").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid =
        testing::StartProgram(ZEMB_GIT, all, tree_.Path(dir), in, out, err,
                              GitTestEnvironment(tree_));
    ::close(in);
    ::close(out);
    ::close(err);
    int exit_code = testing::WaitForExit(pid);
    EXPECT_EQ(exit_code, status)
        << "git " << args[0] << ": " << testing::ReadFileOrEmpty(tree_.Path(".git-err"));
    return testing::ReadFileOrEmpty(tree_.Path(".git-out"));
  }

  // What `git ls-files` lists in |dir|, relative to it.
  std::set<std::string> LsFiles(const std::string& dir) const {
    return SplitNul((*this)(dir, {"ls-files", "-z"}));
  }

  // Is the tree's root outside every work tree, as the tests of "not in a
  // work tree" need?
  bool RootOutsideWorkTrees() const {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = testing::StartProgram(ZEMB_GIT, {"rev-parse"}, tree_.root(),
                                      null, null, null);
    ::close(null);
    return testing::WaitForExit(pid) != 0;
  }

 private:
  const testing::ScopedTempTree& tree_;
};

}  // namespace zemb

#endif  // ZEMB_TESTS_SOURCE_GIT_RUNNER_H_
