// GitTracked's two readers of the Git index, its own (source/git_index.h) and
// libgit2, on repositories that git makes in the test: each gives the
// files `git ls-files` lists, and where the own reader declines, the
// answer is libgit2's, error or set. The own reader's parts are also fed
// index files and configs built here byte by byte.

#include "source/git_tracked.h"

#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "source/git_index.h"
#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/source/git_runner.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::ProgramRun;
using testing::ReadFileOrEmpty;
using testing::RunZemb;
using testing::ScopedTempTree;


// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a reader is added. The text after it is reached only for a value outside the enumeration.
const char* Name(GitReader reader) {
  switch (reader) {
    case GitReader::kNativeThenLibgit2:
      return "native then libgit2";
    case GitReader::kNative:
      return "native";
    case GitReader::kLibgit2:
      return "libgit2";
  }
  return "?";
}

// What a reader made of a directory, as one text: "files: a b" or
// "error: ...".
std::string Outcome(const std::string& dir, GitReader reader) {
  // The error text is used only when Load returns null. Files() is taken in the order it comes, so
  // for the result to equal FilesOutcome's, Files() has to be sorted by bytes and free of
  // duplicates. A conflicted a.c with three index entries must thus appear once.
  std::string error;
  std::unique_ptr<GitTracked> tracked = GitTracked::Load(dir, &error, reader);
  if (tracked == nullptr) return "error: " + error;
  std::string text = "files:";
  for (const std::string& file : tracked->Files()) text += " " + file;
  return text;
}

// Builds the text Outcome gives for a successful read, from the sorted set. An empty set gives
// "files:" with nothing after it, which still differs from any error.
std::string FilesOutcome(const std::set<std::string>& files) {
  std::string text = "files:";
  for (const std::string& file : files) text += " " + file;
  return text;
}

// Paths relative to the top of the repository. MakePlain commits exactly these. A case that reads
// from a folder further down has to spell out its own shorter list.
const std::set<std::string> kPlainFiles = {".gitignore", "a.c", "src/b.c",
                                           "src/deep/c.h", "src/deep/d.h"};

// A repository at |dir| with one commit of kPlainFiles, then an untracked
// file in two places and an ignored build/ folder.
void MakePlain(const ScopedTempTree& tree, const Git& git,
               const std::string& dir) {
  // The order of steps in this function decides what is tracked: what is written before the add is
  // committed unless ignored, and what is written after the commit stays out of the index.
  tree.File(dir + "/a.c", "1\n");
  tree.File(dir + "/.gitignore", "build/\n");
  tree.File(dir + "/src/b.c", "1\n2\n");
  tree.File(dir + "/src/deep/c.h", "\n");
  tree.File(dir + "/src/deep/d.h", "\n");
  // On disk before "add -A", so nothing but the build/ rule in .gitignore keeps it out of the
  // index.
  tree.File(dir + "/build/gen.c", "ignored\n");
  git(dir, {"init", "-q"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "first"});
  // Written after the commit, one at the top and one inside a tracked folder, so that a reader
  // which listed the disk instead of the index would show one of them from either starting
  // directory.
  tree.File(dir + "/untracked.c", "not added\n");
  tree.File(dir + "/src/new.h", "not added\n");
}

std::uint32_t IndexVersion(const ScopedTempTree& tree,
                           const std::string& index) {
  // The version is a big-endian number in bytes 4 to 7, after the four-byte signature. Its last
  // byte is enough for the small versions asked about here: 00 00 00 04 gives 4. A file too short
  // to hold it gives 0, which no caller expects.
  std::string bytes = ReadFileOrEmpty(tree.Path(index));
  if (bytes.size() < 8) return 0;
  return static_cast<unsigned char>(bytes[7]);
}

// The set comes by value, so a shared constant such as kPlainFiles can be passed and stays as it
// is. A name already present adds nothing.
std::set<std::string> With(std::set<std::string> files,
                           const std::vector<std::string>& more) {
  files.insert(more.begin(), more.end());
  return files;
}

// Works on a copy, as With does. Erasing a name that is not in the set does nothing, so a misspelt
// one goes unnoticed here and shows up only when the set is compared with git's own list.
std::set<std::string> Without(std::set<std::string> files,
                              const std::vector<std::string>& less) {
  for (const std::string& file : less) files.erase(file);
  return files;
}

// For tests in which all three must give the same answer. Cases where the own reader declines
// can't loop over this, as its error text then differs from the others'.
constexpr GitReader kAllReaders[] = {GitReader::kNative, GitReader::kLibgit2,
                                     GitReader::kNativeThenLibgit2};

TEST(GitTrackedTest, EveryReaderListsWhatGitLsFilesLists) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  struct Case {
    const char* name;
    // Makes the repository; the directory to read, relative to the tree.
    std::function<std::string(const ScopedTempTree&, const Git&)> make;
    // Relative to the directory that make returns, not to the top of the repository: for
    // "repo/src" the file src/b.c is "b.c".
    std::set<std::string> files;
    bool native_reads;          // else it declines, and libgit2 answers
    std::string libgit2_error;  // how its error starts; "" when it reads
  };
  const Case cases[] = {
      {"nested directories, untracked and ignored files",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         return std::string("repo");
       },
       kPlainFiles, true, ""},
      {"no index yet",
       [](const ScopedTempTree& tree, const Git& git) {
         // The file exists but is never added, and init alone writes no index. The missing index
         // has to count as an empty list, giving "files:", not as an error.
         tree.File("new/a.c", "\n");
         git("new", {"init", "-q"});
         return std::string("new");
       },
       {},
       true,
       ""},
      {"a directory below the top of the work tree",
       [](const ScopedTempTree& tree, const Git& git) {
         // The search has to climb from src to the repository, keep only paths under "src/" and
         // strip that prefix: src/deep/c.h becomes deep/c.h, while a.c and .gitignore drop out.
         MakePlain(tree, git, "repo");
         return std::string("repo/src");
       },
       {"b.c", "deep/c.h", "deep/d.h"},
       true,
       ""},
      {"index version 4, paths told from the one before",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         git("repo", {"update-index", "--index-version", "4"});
         // Makes sure git really rewrote the index. Without this the case could pass on another
         // version and leave the version 4 path compression untested.
         EXPECT_EQ(IndexVersion(tree, "repo/.git/index"), 4u);
         return std::string("repo");
       },
       kPlainFiles, true, ""},
      {"index version 3, an intent-to-add entry with extended flags",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         tree.File("repo/src/later.c", "soon\n");
         // Intent to add is kept in an entry's extended flags, which version 2 has no room for, so
         // this one entry makes git write version 3. The path counts as tracked although its
         // content was never staged.
         git("repo", {"add", "-N", "src/later.c"});
         EXPECT_EQ(IndexVersion(tree, "repo/.git/index"), 3u);
         return std::string("repo");
       },
       With(kPlainFiles, {"src/later.c"}), true, ""},
      {"a merge conflict, one path in stages 1 to 3",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         // Both branches change the same line of a.c in different ways, which git can't merge by
         // itself. Switching back below needs the first branch to be called main.
         git("repo", {"checkout", "-q", "-b", "other"});
         tree.File("repo/a.c", "theirs\n");
         git("repo", {"commit", "-q", "-a", "-m", "theirs"});
         git("repo", {"checkout", "-q", "main"});
         tree.File("repo/a.c", "ours\n");
         git("repo", {"commit", "-q", "-a", "-m", "ours"});
         // The merge is meant to fail: on a conflict git exits with 1, the status given as the
         // last argument.
         git("repo", {"merge", "-q", "other"}, 1);
         // Each line of this listing ends in the stage, a tab and the path, so the three texts
         // below prove that base, ours and theirs are all in the index. The expected files still
         // name a.c once.
         std::string stages = git("repo", {"ls-files", "--stage", "a.c"});
         for (const char* stage : {" 1\ta.c", " 2\ta.c", " 3\ta.c"}) {
           EXPECT_NE(stages.find(stage), std::string::npos) << stages;
         }
         return std::string("repo");
       },
       kPlainFiles, true, ""},
      {"a linked worktree, which has an index of its own",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         git("repo", {"worktree", "add", "-q", "../wt", "-b", "side"});
         // Added in the worktree only. A reader that followed the link to the main repository and
         // used the index there would miss this file, while the other five would look right.
         tree.File("wt/only-here.c", "\n");
         git("wt", {"add", "only-here.c"});
         return std::string("wt");
       },
       With(kPlainFiles, {"only-here.c"}), true, ""},
      {"a .git file naming the Git directory elsewhere",
       [](const ScopedTempTree& tree, const Git& git) {
         tree.Dir("sep");
         // With a separate Git directory, sep/.git is a small text file that names store.git, and
         // the index lies in the latter. Reading from sep/lib tests the climb to sep and the jump
         // to store.git together.
         git("", {"init", "-q", "--separate-git-dir=" + tree.Path("store.git"),
                  tree.Path("sep")});
         tree.File("sep/x.c", "\n");
         tree.File("sep/lib/y.c", "\n");
         git("sep", {"add", "-A"});
         return std::string("sep/lib");
       },
       {"y.c"},
       true,
       ""},
      {"a .git file with a relative path",
       [](const ScopedTempTree& tree, const Git& git) {
         tree.Dir("sep");
         git("", {"init", "-q", "--separate-git-dir=" + tree.Path("store.git"),
                  tree.Path("sep")});
         // Replaces the file that init wrote. The relative path counts from the folder holding the
         // .git file, so it leads from sep to its sibling store.git, wherever the process itself
         // runs. The add below already goes through it.
         tree.File("sep/.git", "gitdir: ../store.git\n");
         tree.File("sep/x.c", "\n");
         git("sep", {"add", "-A"});
         return std::string("sep");
       },
       {"x.c"},
       true,
       ""},
      {"a symbolic link and a gitlink (a submodule's commit)",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         tree.Symlink("repo/link.c", "a.c");
         git("repo", {"add", "link.c"});
         // The output ends in a newline, which would break the comma-separated argument below. If
         // there were no other characters, find_last_not_of gives npos, adding one wraps to 0, and
         // the whole string is erased.
         std::string head = git("repo", {"rev-parse", "HEAD"});
         head.erase(head.find_last_not_of('\n') + 1);
         // Mode 160000 marks a gitlink, an entry that names a commit instead of a blob. It can be
         // put in the index without any vendor/lib on disk, and it is listed as one path with
         // nothing below it.
         git("repo", {"update-index", "--add", "--cacheinfo",
                      "160000," + head + ",vendor/lib"});
         return std::string("repo");
       },
       With(kPlainFiles, {"link.c", "vendor/lib"}), true, ""},
      {"core.worktree in the config",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         // The setting names the directory that is the work tree anyway, so the files stay the
         // same. The own reader still declines, since it goes by the presence of the key and does
         // not weigh its value.
         git("repo", {"config", "core.worktree", tree.Path("repo")});
         return std::string("repo");
       },
       kPlainFiles, false, ""},
      // libgit2 takes the work tree from the worktree's gitdir file, which
      // still names where it was; git from where it is.
      {"a linked worktree moved away",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         git("repo", {"worktree", "add", "-q", "../wt", "-b", "side"});
         // A plain rename leaves Git's record of the worktree's place untouched, whereas "git
         // worktree move" would update it and the case would vanish.
         EXPECT_EQ(
             ::rename(tree.Path("wt").c_str(), tree.Path("moved").c_str()), 0);
         return std::string("moved");
       },
       kPlainFiles, false, "': cannot resolve its path"},
      // libgit2 reads no split index: its answer is an error, though git
      // lists the files, and the own reader reads them (more in
      // SplitAndSparseIndexesAreRead).
      {"a split index",
       [](const ScopedTempTree& tree, const Git& git) {
         MakePlain(tree, git, "repo");
         git("repo", {"update-index", "--split-index"});
         return std::string("repo");
       },
       kPlainFiles, true, "': cannot read the Git index"},
  };
  // Each case gets a tree of its own, so its repositories can reuse names such as "repo" and no
  // index or setting carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempTree tree;
    Git git(tree);
    const std::string dir = tree.Path(c.make(tree, git));
    // Checks the expected list against git before any reader is asked, so a wrong table entry is
    // not blamed on a reader. LsFiles takes a path relative to the tree: with root /tmp/t, the
    // directory /tmp/t/repo/src is cut to "repo/src", the extra 1 being for the slash.
    ASSERT_EQ(git.LsFiles(dir.substr(tree.root().size() + 1)), c.files);
    const std::string expected = FilesOutcome(c.files);
    const std::string native = Outcome(dir, GitReader::kNative);
    const std::string libgit2 = Outcome(dir, GitReader::kLibgit2);
    if (c.native_reads) {
      EXPECT_EQ(native, expected);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix. The reason that follows it is left open.
      EXPECT_EQ(native.rfind("error: '" + dir + "': left to libgit2: ", 0), 0u)
          << native;
    }
    if (c.libgit2_error.empty()) {
      EXPECT_EQ(libgit2, expected);
    } else {
      // The table's text starts with the quote that closes the directory name, so together they
      // read: error: '<dir>': cannot read the Git index.
      EXPECT_EQ(libgit2.rfind("error: '" + dir + c.libgit2_error, 0), 0u)
          << libgit2;
    }
    // The combined reader must hand on one of the two answers unchanged: the own reader's wherever
    // that one reads, even if libgit2 fails there, and otherwise libgit2's, even if it is an
    // error.
    EXPECT_EQ(Outcome(dir, GitReader::kNativeThenLibgit2),
              c.native_reads ? native : libgit2);
  }
}

// A split index (its changes, and the shared index they change) and a
// sparse one (folders outside the cone are single directory entries, and
// not on disk): the own reader lists what git lists of what is there.
TEST(GitTrackedTest, SplitAndSparseIndexesAreRead) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  struct Case {
    const char* name;
    std::function<void(const ScopedTempTree&, const Git&)> make;
    std::set<std::string> on_disk;  // what git lists that is checked out
  } cases[] = {
      {"split, then changed, removed and added",
       [](const ScopedTempTree& tree, const Git& git) {
         // The split comes first, so that the steps after it are kept as changes against the
         // shared index: a.c replaces an entry, new.c is a new one, and src/deep/d.h is marked as
         // deleted.
         git("repo", {"update-index", "--split-index"});
         tree.File("repo/a.c", "changed\n");
         tree.File("repo/new.c", "\n");
         git("repo", {"add", "a.c", "new.c"});
         // With --cached the file stays on disk. The filter below that drops missing files
         // therefore can't hide it, and a reader that forgot the deletion would list it and fail.
         git("repo", {"rm", "-q", "--cached", "src/deep/d.h"});
       },
       With(Without(kPlainFiles, {"src/deep/d.h"}), {"new.c"})},
      {"split twice over, by the configuration",
       [](const ScopedTempTree& tree, const Git& git) {
         git("repo", {"config", "core.splitIndex", "true"});
         // At 100 percent git does not fold the changes into a fresh shared index however many
         // there are, so the three steps below pile up in the split part.
         git("repo", {"config", "splitIndex.maxPercentChange", "100"});
         tree.File("repo/one.c", "\n");
         git("repo", {"add", "one.c"});
         tree.File("repo/two.c", "\n");
         git("repo", {"add", "two.c"});
         git("repo", {"rm", "-q", "--cached", "a.c"});
       },
       With(Without(kPlainFiles, {"a.c"}), {"one.c", "two.c"})},
      {"sparse, cone mode",
       [](const ScopedTempTree& tree, const Git& git) {
         tree.File("repo/docs/guide.md", "\n");
         tree.File("repo/docs/more/x.md", "\n");
         git("repo", {"add", "docs"});
         git("repo", {"commit", "-q", "-m", "docs"});
         // Must be set before the sparse checkout, which then writes docs/ as one directory entry
         // instead of its two files. Files at the top stay checked out in cone mode, so the
         // expected set is again the plain one.
         git("repo", {"config", "index.sparse", "true"});
         git("repo", {"sparse-checkout", "set", "--cone", "src"});
       },
       kPlainFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempTree tree;
    Git git(tree);
    MakePlain(tree, git, "repo");
    c.make(tree, git);
    std::set<std::string> listed;
    for (const std::string& file : git.LsFiles("repo")) {
      // In the sparse case git still lists docs/guide.md, which is not on disk, while the own
      // reader passes over such folders. Only paths that exist are kept, to compare the two on
      // equal terms.
      if (::access(tree.Path("repo/" + file).c_str(), F_OK) == 0) {
        listed.insert(file);
      }
    }
    // Confirms that the setup did what the table says before the own reader is judged. Libgit2 is
    // not asked here, as it gives an error for split indexes.
    ASSERT_EQ(listed, c.on_disk);
    EXPECT_EQ(Outcome(tree.Path("repo"), GitReader::kNative),
              FilesOutcome(c.on_disk));
  }
}

TEST(GitTrackedTest, DirectoriesHoldWhatLiesBelowThem) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  ScopedTempTree tree;
  Git git(tree);
  MakePlain(tree, git, "repo");
  // The answers to IsFile and HoldsFiles must not depend on who read the index, so the same
  // questions go to every reader.
  for (GitReader reader : kAllReaders) {
    SCOPED_TRACE(Name(reader));
    std::string error;
    std::unique_ptr<GitTracked> tracked =
        GitTracked::Load(tree.Path("repo"), &error, reader);
    ASSERT_NE(tracked, nullptr) << error;
    EXPECT_TRUE(tracked->IsFile("src/deep/c.h"));
    EXPECT_TRUE(tracked->IsFile(".gitignore"));
    // A folder is not a file even though tracked files lie below it; the two questions exclude
    // each other, as the reverse check on src/deep/c.h shows.
    EXPECT_FALSE(tracked->IsFile("src"));
    EXPECT_FALSE(tracked->IsFile("untracked.c"));
    EXPECT_FALSE(tracked->IsFile("build/gen.c"));
    EXPECT_TRUE(tracked->HoldsFiles("src"));
    EXPECT_TRUE(tracked->HoldsFiles("src/deep"));
    EXPECT_FALSE(tracked->HoldsFiles("src/deep/c.h"));
    // The folder exists and has a file in it, but an ignored one, so it holds nothing tracked.
    EXPECT_FALSE(tracked->HoldsFiles("build"));
    // The empty path does not stand for the top directory: the answer is false although tracked
    // files exist. A caller has to treat the top itself as a special case.
    EXPECT_FALSE(tracked->HoldsFiles(""));
  }
}

TEST(GitTrackedTest, OutsideAWorkTreeEveryReaderSaysSo) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  ScopedTempTree tree;
  Git git(tree);
  // The search climbs past the tree's own root. If the temporary directory lay inside some
  // repository, the first two cases would find that one and list files instead of failing.
  if (!git.RootOutsideWorkTrees()) {
    GTEST_SKIP() << tree.root() << " lies in a Git work tree";
  }
  // Two levels, so the search has to pass a parent without .git before it leaves the tree.
  tree.Dir("outside/deeper");
  // A .git directory without the parts of a repository must not end the search. It goes on upwards
  // and in the end reports the same error as for a folder with no .git at all.
  tree.File("fake/.git/x.txt", "a .git directory that is no repository\n");
  git("", {"init", "-q", "--bare", "bare.git"});
  struct Case {
    std::string dir;
    std::string error;
    // Being outside any work tree is settled by the own reader. For a bare repository it only
    // declines, so the exact wording there comes from libgit2.
    bool native_answers;  // else it leaves the error to libgit2
  } cases[] = {
      {"outside/deeper", "' is not in a Git work tree", true},
      {"fake", "' is not in a Git work tree", true},
      {"bare.git", "' is in a bare Git repository, which has no work tree",
       false},
      {"bare.git/refs", "' is in a bare Git repository, which has no work tree",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = tree.Path(c.dir);
    const std::string expected = "error: '" + dir + c.error;
    // The whole text is compared here, not just its start, so the readers must agree on the
    // wording to the last character.
    EXPECT_EQ(Outcome(dir, GitReader::kLibgit2), expected);
    EXPECT_EQ(Outcome(dir, GitReader::kNativeThenLibgit2), expected);
    std::string native = Outcome(dir, GitReader::kNative);
    if (c.native_answers) {
      EXPECT_EQ(native, expected);
    } else {
      EXPECT_EQ(native.rfind("error: '" + dir + "': left to libgit2: ", 0), 0u)
          << native;
    }
  }
}

// A tree in the directory |base| rather than in $TMPDIR.
std::unique_ptr<ScopedTempTree> TreeIn(const char* base) {
  const char* old = std::getenv("TMPDIR");
  // A copy is needed because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", base, 1);
  // The tree chooses its place while it is constructed, so TMPDIR needs the other value only
  // around this line and is put back before the function returns.
  auto tree = std::make_unique<ScopedTempTree>();
  // A variable that was unset is removed again rather than set to an empty string, since the two
  // can mean different things to later code.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  return tree;
}

// As libgit2 searches: upwards only while the paths it looks at lie on the
// file system of the first one. Here a .git link leads to another.
TEST(GitTrackedTest, TheSearchStopsAtAnotherFileSystem) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  ScopedTempTree tree;
  Git git(tree);
  struct stat here;
  struct stat there;
  // The test needs two directories with different device numbers. If /dev/shm is missing, not
  // writable or on the same file system as the tree, no crossing can be made and the test is
  // skipped.
  if (::stat(tree.root().c_str(), &here) != 0 ||
      ::stat("/dev/shm", &there) != 0 || !S_ISDIR(there.st_mode) ||
      ::access("/dev/shm", W_OK) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no writable /dev/shm on another file system than "
                 << tree.root();
  }
  if (!git.RootOutsideWorkTrees()) {
    GTEST_SKIP() << tree.root() << " lies in a Git work tree";
  }
  std::unique_ptr<ScopedTempTree> far = TreeIn("/dev/shm");
  Git far_git(*far);
  far->File("store/s.c", "\n");
  far_git("store", {"init", "-q"});
  far_git("store", {"add", "s.c"});
  // Checking this path follows the link, so it reports the device of /dev/shm although the link
  // itself lies in the tree. The folder outer has no s.c of its own; the expected "files: s.c"
  // comes from the index alone.
  tree.Symlink("outer/.git", far->Path("store/.git"));
  tree.Dir("outer/inner");
  for (GitReader reader : kAllReaders) {
    SCOPED_TRACE(Name(reader));
    // From outer, its .git is the first path looked at: no crossing.
    EXPECT_EQ(Outcome(tree.Path("outer"), reader), "files: s.c");
    // From outer/inner, outer/.git lies on another file system than
    // outer/inner.
    EXPECT_EQ(
        Outcome(tree.Path("outer/inner"), reader),
        "error: '" + tree.Path("outer/inner") + "' is not in a Git work tree");
  }
}

// A damaged index (cut short, its header or entries changed, an
// extension added) no longer matches its checksum, or ends early: the own
// reader refuses it, and no other reader is asked to make sense of it.
TEST(GitTrackedTest, ADamagedIndexIsRefused) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  ScopedTempTree tree;
  Git git(tree);
  MakePlain(tree, git, "repo");
  const std::string index_file = tree.Path("repo/.git/index");
  const std::string good = ReadFileOrEmpty(index_file);
  // Guards the fixed offsets below: the cuts at 12 and 40 bytes, and the subtraction of 20, which
  // would wrap around for a shorter file.
  ASSERT_GT(good.size(), 100u);
  // Where the 20-byte checksum starts. An extension has to go in just before it, after the entries
  // and any extensions git wrote.
  const std::size_t checksum = good.size() - 20;
  // Overwrites bytes in place and keeps the old checksum, so header and length stay plausible
  // while the sum no longer fits. Texts with zero bytes must be passed with their length, or they
  // would end at the first zero. The entry count at offset 8 becomes 00 00 00 06, one more than
  // the five files.
  auto replaced = [&good](std::size_t at, std::string bytes) {
    std::string damaged = good;
    damaged.replace(at, bytes.size(), bytes);
    return damaged;
  };
  struct Case {
    const char* name;
    std::string index;
  } cases[] = {
      {"empty", ""},
      {"the header alone", good.substr(0, 12)},
      {"cut inside the first entry", good.substr(0, 40)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"the last byte cut", good.substr(0, good.size() - 1)},
      {"another signature", replaced(0, "DIRX")},
      {"version 1", replaced(4, std::string("\0\0\0\1", 4))},
      {"one entry more than there are",
       replaced(8, std::string("\0\0\0", 3) +
                       static_cast<char>(kPlainFiles.size() + 1))},
      {"2^32 - 1 entries", replaced(8, "\xff\xff\xff\xff")},
      {"a mandatory extension of no known kind",
       std::string(good).insert(checksum, std::string("abcd\0\0\0\0", 8))},
      // git itself reads this one (it checks no checksum but in fsck).
      {"a letter of a path changed", replaced(good.find("b.c"), "x")},
  };
  const std::string dir = tree.Path("repo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.File("repo/.git/index", c.index);
    std::string error;
    // Starts as kNone, so the check for kIndex below passes only if Load sets it. The kind of
    // problem is reported apart from the text, so that a caller can act on it without parsing the
    // message.
    GitProblem problem = GitProblem::kNone;
    EXPECT_EQ(GitTracked::Load(dir, &error, GitReader::kNativeThenLibgit2, &problem),
              nullptr);
    EXPECT_EQ(problem, GitProblem::kIndex);
    // Although the combined reader is asked, the message is the own reader's. A fall back to
    // libgit2 could otherwise turn a damaged index into a list of files.
    EXPECT_EQ(error.rfind("'" + dir + "': the Git index " + index_file +
                              " is damaged: ",
                          0),
              0u)
        << error;
  }
  // A flipped byte anywhere; zemb --git says so with its own status.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string flipped = good;
    // Flipping one bit changes the byte whatever its value, so no round repeats the good file. The
    // loop also runs through the last 20 bytes, where the contents are intact and only the stored
    // checksum is wrong.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    tree.File("repo/.git/index", flipped);
    std::string error;
    GitProblem problem = GitProblem::kNone;
    EXPECT_EQ(GitTracked::Load(dir, &error, GitReader::kNative, &problem), nullptr)
        << at;
    EXPECT_EQ(problem, GitProblem::kIndex) << at;
  }
  // The index on disk is still the one from the last round, with its final byte flipped. The
  // program runs in the tree's root and gets a relative path, so its message names 'repo' and not
  // the full path.
  ProgramRun run = RunZemb(tree, {"--git", "repo"}, "", tree.root());
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("zemb: --git: '" + std::string("repo") + "': the Git index ", 0), 0u)
      << run.err;
  // With the good bytes back, the same command succeeds, which ties the status 3 above to the
  // damage and not to the way the program was run.
  tree.File("repo/.git/index", good);
  EXPECT_EQ(RunZemb(tree, {"--git", "repo"}, "", tree.root()).exit_code, 0);
}

// Cut anywhere, an index is never read past its end (which the sanitizer
// build sees), and what is read of it is some of its files.
TEST(GitTrackedTest, AnIndexCutAnywhereGivesSomeOfItsFilesOrNone) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  ScopedTempTree tree;
  Git git(tree);
  MakePlain(tree, git, "repo");
  const std::string dir = tree.Path("repo");
  // Both: version 3 for 2 with an entry of extended flags among the rest.
  const std::set<std::string> all = With(kPlainFiles, {"later.c"});
  tree.File("repo/later.c", "\n");
  git("repo", {"add", "-N", "later.c"});
  for (std::uint32_t version : {3u, 4u}) {
    SCOPED_TRACE("version " + std::to_string(version));
    // The intent-to-add entry is what keeps version 3 in place here, as git picks between 2 and 3
    // by whether extended flags are needed. Version 4 can hold them as well.
    git("repo", {"update-index", "--index-version", std::to_string(version)});
    ASSERT_EQ(IndexVersion(tree, "repo/.git/index"), version);
    const std::string whole = ReadFileOrEmpty(tree.Path("repo/.git/index"));
    // Runs up to and including the full size. The last round is the uncut file, which must give
    // all six paths; without it a reader that refused everything would pass.
    for (std::size_t size = 0; size <= whole.size(); ++size) {
      tree.File("repo/.git/index", whole.substr(0, size));
      std::string error;
      std::unique_ptr<GitTracked> tracked =
          GitTracked::Load(dir, &error, GitReader::kNative);
      if (size == whole.size()) {
        ASSERT_NE(tracked, nullptr) << error;
        const std::vector<std::string> files = tracked->Files();
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), all);
      } else if (tracked != nullptr) {
        for (const std::string& file : tracked->Files()) {
          // A shortened file may be refused or read in part. A path cut off in the middle, or one
          // put together from checksum bytes, would not be in the full set and fails here with the
          // size that caused it.
          EXPECT_EQ(all.count(file), 1u) << size << ": " << file;
        }
      }
    }
  }
}

// --- Index files built here --------------------------------------------

void PutBe32(std::string* out, std::uint32_t v) {
  // Highest byte first, as numbers in the index are stored: 0x01020304 becomes 01 02 03 04. The
  // cast keeps just the low eight bits of each shifted value.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>(v >> shift));
  }
}
// Used for an entry's two flag fields: 0x2005 becomes 20 05.
void PutBe16(std::string* out, std::uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

// git's varint of the index: each continuation byte adds one.
std::string Varint(std::uint64_t value) {
  unsigned char bytes[16];
  // Bytes are filled in from the back, as the lowest seven bits come last in the file. Sixteen
  // bytes are ample: a 64-bit value needs at most ten.
  int at = 15;
  bytes[at] = value & 127;
  // Each further group is lowered by one before it is stored, so every value has a single
  // encoding. For 5005 the last byte is 5005 & 127 = 13, the rest 39 is stored as 38 with the high
  // bit set, giving a6 0d; a reader gets (38 + 1) * 128 + 13 back. For 128 the result is 80 00.
  while (value >>= 7)
    bytes[--at] = static_cast<unsigned char>(128 | (--value & 127));
  return std::string(reinterpret_cast<char*>(bytes + at), 16 - at);
}

struct Entry {
  // Not explicit, so that the tables can write an entry as {"a.c"} or {"c.txt", 0100644, 2}. Modes
  // are octal, as git shows them.
  Entry(std::string p, std::uint32_t m = 0100644, int s = 0)
      : path(std::move(p)), mode(m), stage(s) {}
  std::string path;
  std::uint32_t mode;
  int stage;
  // Set apart from the version on purpose: IndexFile writes the flag bit even for version 2, where
  // it is not allowed, to build a case that must be declined.
  bool extended = false;  // with extended flags (version 3 and later)
  std::uint16_t extended_flags = 0;
  // A value of 0 or more is written as it stands, which lets a test claim a length that does not
  // match the path.
  int name_length = -1;         // in the flags; -1: the path's
  std::string version4_prefix;  // the varint; empty: the right one
};

// The signature must have four characters. The length counts only the data, so Extension("TREE",
// "whatever") is TREE, 00 00 00 08 and the eight letters. An upper-case first letter marks an
// extension a reader may pass over, a lower-case one an extension it must know.
std::string Extension(const char* signature, const std::string& data) {
  std::string out = signature;
  PutBe32(&out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

// An index file as git writes it (but with a checksum of zeros).
std::string IndexFile(std::uint32_t version, const std::vector<Entry>& entries,
                      const std::string& extensions = "") {
  std::string out = "DIRC";
  PutBe32(&out, version);
  PutBe32(&out, static_cast<std::uint32_t>(entries.size()));
  std::string previous;
  for (const Entry& e : entries) {
    // Padding is counted from the start of the entry, not of the file, as the 12-byte header is no
    // multiple of eight.
    const std::size_t start = out.size();
    out.append(24, '\0');  // ctime, mtime, dev, ino
    PutBe32(&out, e.mode);
    out.append(12, '\0');    // uid, gid, size
    out.append(20, '\x5a');  // object name
    // The length field has 12 bits, so a path of 4095 bytes or more is stored as 4095 and a reader
    // has to look for the closing zero byte instead.
    const std::size_t length =
        e.name_length >= 0 ? static_cast<std::size_t>(e.name_length)
                           : std::min<std::size_t>(e.path.size(), 0xfff);
    // Length in the low 12 bits, stage in the two above, and 0x4000 for extended flags: c.txt in
    // stage 2 gives 0x2005. This ends the fixed part of the entry, 62 bytes long.
    PutBe16(&out, static_cast<std::uint16_t>(length | (e.stage << 12) |
                                             (e.extended ? 0x4000 : 0)));
    if (e.extended) PutBe16(&out, e.extended_flags);
    if (version < 4) {
      out += e.path;
      // Adds one to eight zero bytes, so the path is closed even when the entry already fits. For
      // "a.c" it is 62 + 3 = 65 and seven zeros make 72; for "ab" the 64 bytes still get eight,
      // also 72.
      out.append(8 - (out.size() - start) % 8, '\0');
    } else {
      std::size_t common = 0;
      // Version 4 stores how many bytes to strip from the path before and what to append. From
      // src/a.c to src/b.c four bytes are shared, so it writes 3 and then "b.c". The first entry
      // has an empty predecessor and strips nothing.
      while (common < previous.size() && common < e.path.size() &&
             previous[common] == e.path[common]) {
        ++common;
      }
      out += e.version4_prefix.empty() ? Varint(previous.size() - common)
                                       : e.version4_prefix;
      out += e.path.substr(common);
      // One zero byte ends the path; version 4 entries have no padding.
      out.push_back('\0');
    }
    // The true path is remembered even if a test forced a wrong strip count, so that only the
    // entry with the forced count is malformed.
    previous = e.path;
  }
  out += extensions;
  out.append(20, '\0');
  return out;
}

// "paths: a b" or "declined". The bytes are copied to an allocation of
// their size, so that the sanitizer build sees a read past their end.
std::string Parsed(const std::string& index) {
  const std::vector<char> bytes(index.begin(), index.end());
  std::string text = "paths:";
  std::string why;
  // Paths are handed over one by one while parsing goes on, so some may arrive before the parser
  // meets what it declines. The text gathered so far is then thrown away.
  bool read = native_git::ParseIndex(
      std::string_view(bytes.data(), bytes.size()),
      [&text](std::string_view path) {
        text.push_back(' ');
        text.append(path);
      },
      &why);
  if (!read) {
    // A refusal must come with a reason, as GitTracked puts one into its "left to libgit2"
    // message.
    EXPECT_FALSE(why.empty());
    return "declined";
  }
  return text;
}

TEST(GitIndexTest, ReadsTheEntriesOfEveryVersionAndDeclinesTheRest) {
  // At 5005 bytes it serves two edges: it is longer than the 12-bit length can tell, and stripping
  // all of it in version 4 takes a two-byte prefix length.
  const std::string long_path = "deep/" + std::string(5000, 'x');
  Entry extended_v2{"a.c"};
  extended_v2.extended = true;
  Entry intent_to_add{"new.c"};
  intent_to_add.extended = true;
  intent_to_add.extended_flags = 0x2000;
  Entry skip_worktree{"away.c"};
  skip_worktree.extended = true;
  skip_worktree.extended_flags = 0x4000;
  Entry reserved{"a.c"};
  reserved.extended = true;
  reserved.extended_flags = 0x8000;
  // Three bytes of path with a stated length of 4. The two must agree whenever the length is below
  // the field's maximum.
  Entry wrong_length{"abc"};
  wrong_length.name_length = 4;
  Entry overlong{"src/b.c"};
  // The path before it, src/a.c, has seven bytes, so 100 can't be stripped from it. An unchecked
  // subtraction would wrap around.
  overlong.version4_prefix = Varint(100);
  Entry overflow{"src/b.c"};
  // Ten bytes with the continuation bit carry more bits than a 64-bit number holds, so the decoder
  // has to notice the overflow before it uses the value.
  overflow.version4_prefix = std::string(10, '\xff') + '\x01';
  // The entries end inside a prefix length, which the checksum bytes
  // would end, and a path: none of them may be taken for the entry's.
  const std::string long_before(200, 'p');
  Entry cut_prefix_entry{"x"};
  cut_prefix_entry.version4_prefix = "\x80";
  // Chosen so that a parser reading on into the checksum would find a believable entry: 80 00
  // means strip 128 of the 200 letters, 72 remain, and the "b" after them makes 73, the length
  // stated here.
  cut_prefix_entry.name_length = 73;
  std::string cut_prefix = IndexFile(4, {{long_before}, cut_prefix_entry});
  // Drops the 20 checksum bytes and, before them, the "x" with its zero byte, so the entries now
  // end right after the unfinished prefix length. The next line puts 20 other bytes in the
  // checksum's place.
  cut_prefix.resize(cut_prefix.size() - 2 - 20);
  cut_prefix += std::string("\0b\0", 3) + std::string(17, '\0');
  // The entries end before an entry's extended flags; the checksum bytes
  // are no path.
  Entry cut_flags_entry{"a"};
  cut_flags_entry.extended = true;
  std::string cut_flags = IndexFile(3, {cut_flags_entry});
  // Header of 12 bytes plus the fixed part of 62: what is cut off is the extended flags, the path
  // and the checksum. The two zeros added next would pass as flags with no reserved bit set if the
  // parser read past the entries.
  cut_flags.resize(12 + 62);
  cut_flags += std::string(2, '\0') + std::string(18, '\xff');
  // ParseIndex works on one file by itself. It reports a path once per stage, so removing
  // duplicates is left to its caller. A directory entry is passed over only if the file also has
  // an sdir extension, which lies behind the entries, and is declined otherwise. The split index
  // here has an empty link extension; those git makes are tested through GitTracked.
  struct Case {
    const char* name;
    std::string index;
    std::string parsed;
  } cases[] = {
      {"version 2", IndexFile(2, {{"a.c"}, {"src/b.c"}}), "paths: a.c src/b.c"},
      {"no entries", IndexFile(2, {}), "paths:"},
      {"every length of path pads to 8 bytes",
       IndexFile(2, {{"a"},
                     {"ab"},
                     {"abc"},
                     {"abcd"},
                     {"abcde"},
                     {"abcdef"},
                     {"abcdefg"},
                     {"abcdefgh"}}),
       "paths: a ab abc abcd abcde abcdef abcdefg abcdefgh"},
      {"stages of a conflict",
       IndexFile(2, {{"c.txt", 0100644, 1},
                     {"c.txt", 0100644, 2},
                     {"c.txt", 0100644, 3}}),
       "paths: c.txt c.txt c.txt"},
      {"a path longer than the flags can tell", IndexFile(2, {{long_path}}),
       "paths: " + long_path},
      {"links and gitlinks",
       IndexFile(2, {{"l", 0120000}, {"sub", 0160000}, {"x", 0100755}}),
       "paths: l sub x"},
      {"version 3: intent to add, skip-worktree",
       IndexFile(3, {intent_to_add, skip_worktree}), "paths: new.c away.c"},
      {"version 4",
       IndexFile(
           4,
           {{"src/a.c"}, {"src/b.c"}, {"src/deep/x.h"}, {"top"}, {long_path}}),
       "paths: src/a.c src/b.c src/deep/x.h top " + long_path},
      {"version 4: a prefix length of more than one byte",
       IndexFile(4, {{long_path}, {"e"}}), "paths: " + long_path + " e"},
      {"optional extensions are passed over",
       IndexFile(2, {{"a.c"}},
                 Extension("TREE", "whatever") + Extension("ZZZZ", "")),
       "paths: a.c"},
      {"a sparse directory entry", IndexFile(3, {{"docs/", 040000}}),
       "declined"},
      {"a mode git does not write", IndexFile(2, {{"a.c", 0100664}}),
       "declined"},
      {"extended flags in version 2", IndexFile(2, {extended_v2}), "declined"},
      {"reserved extended flags", IndexFile(3, {reserved}), "declined"},
      {"a path length that is not the path's", IndexFile(2, {wrong_length}),
       "declined"},
      {"a split index", IndexFile(2, {{"a.c"}}, Extension("link", "")),
       "declined"},
      // A sparse index: its directory entries are folders not checked out.
      {"a sparse index", IndexFile(2, {{"a.c"}}, Extension("sdir", "")),
       "paths: a.c"},
      {"a sparse index's directory entry",
       IndexFile(3, {{"a.c"}, {"docs/", 040000}, {"e.c"}}, Extension("sdir", "")),
       "paths: a.c e.c"},
      {"an unknown mandatory extension",
       IndexFile(2, {{"a.c"}}, Extension("abcd", "")), "declined"},
      {"an extension longer than the file",
       IndexFile(2, {{"a.c"}}, "TREE" + std::string("\0\0\1\0xx", 6)),
       "declined"},
      {"bytes after the entries that are no extension",
       IndexFile(2, {{"a.c"}}, "ABC"), "declined"},
      {"version 4: more stripped than the path before had",
       IndexFile(4, {{"src/a.c"}, overlong}), "declined"},
      {"version 4: a prefix length that overflows",
       IndexFile(4, {{"src/a.c"}, overflow}), "declined"},
      {"version 4: the entries end inside a prefix length", cut_prefix,
       "declined"},
      {"version 3: the entries end before extended flags", cut_flags,
       "declined"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(c.index), c.parsed) << c.name;
  }
}

TEST(GitIndexTest, PathsLibgit2MayRefuseAreDeclined) {
  // The readable cases are near misses that a check on parts of names would wrongly refuse, such
  // as .github or a.git. The refused ones are names some file systems treat as .git: other case, a
  // trailing dot or space, a stream after a colon, the short name GIT~1 or an ignored invisible
  // character. Empty, "." and ".." components are declined too.
  struct Case {
    std::string path;
    // Matters for .gitmodules, which is fine as a regular file but declined as a symbolic link,
    // 0120000, under its own or its short name.
    std::uint32_t mode;
    bool read;
  } cases[] = {
      {".gitignore", 0100644, true},
      {".gitmodules", 0100644, true},
      {".github/workflows/ci.yml", 0100644, true},
      {"a.git/b", 0100644, true},
      {"git/x", 0100644, true},
      {"backup~", 0100644, true},
      {"caf\xc3\xa9.txt", 0100644, true},
      {".git/config", 0100644, false},
      {"a/.GIT/x", 0100644, false},
      {".git./x", 0100644, false},
      {".git /x", 0100644, false},
      {".git:stream", 0100644, false},
      {"GIT~1/config", 0100644, false},
      {".g\xe2\x80\x8cit/config", 0100644, false},  // a zero-width non-joiner
      {".gitmodules", 0120000, false},
      {"GITMOD~1", 0120000, false},
      {"a/../b", 0100644, false},
      {"./a", 0100644, false},
      {"a//b", 0100644, false},
      {"/a", 0100644, false},
      {"a/", 0100644, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(IndexFile(2, {{c.path, c.mode}})),
              c.read ? "paths: " + c.path : "declined")
        << c.path << " " << c.mode;
  }
}

TEST(GitIndexTest, OnlyAConfigThatMovesNothingIsPlain) {
  struct Case {
    const char* config;
    // False means only that the own reader won't judge the file. It covers settings that do move
    // things, such as bare or worktree in [core], and also harmless text it does not interpret,
    // like the quoted "false" or a line continued with a backslash. Section and key names match in
    // any case, and a key without a value counts as true.
    bool plain;
  } cases[] = {
      {"", true},
      {"[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n"
       "\tbare = false\n\tlogallrefupdates = true\n",
       true},
      {"[core]\n\tbare = no ; as git init --bare would not write it\n", true},
      {"[core]\r\n\tbare = off\r\n", true},
      {"# [core] bare = true\n; worktree = /x\n[user]\n\tname = x\n", true},
      {"[remote \"origin\"]\n\turl = /x # comment\n\tfetch = +a:b\n", true},
      {"[core \"sub\"]\n\tbare = true\n\tworktree = /x\n", true},
      {"[branch.main]\n\tbare = true\n", true},
      {"[alias]\n\tst = \"status -s # not a comment\"\n", true},
      {"[core]\n\tbare = true\n", false},
      {"[CORE]\n\tBare = TRUE\n", false},
      {"[core]\n\tbare\n", false},
      {"[core]\n\tbare = \"false\"\n", false},
      {"[core] bare = yes\n", false},
      {"[core]\n\tworktree = ../..\n", false},
      {"[core]\n\trepositoryformatversion = 2\n", false},
      {"[extensions]\n\tobjectformat = sha256\n", false},
      {"[include]\n\tpath = other\n", false},
      {"[includeIf \"gitdir:/x/\"]\n\tpath = other\n", false},
      {"[alias]\n\tx = one \\\n[core]\n", false},
      {"[alias]\n\tx = \"open\n", false},
      {"bare = true\n", false},
      {"[core\n", false},
      {"[core]\n\t!odd\n", false},
      {"[core]\n\tbare # true\n", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(native_git::ConfigIsPlain(c.config, &why), c.plain) << c.config;
    // The reason must be given exactly when the config is not plain; a plain one leaves it empty.
    EXPECT_EQ(why.empty(), c.plain) << c.config;
  }
}

bool Libgit2Loaded() {
  bool loaded = false;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        // The name can be null, and for the main program it is usually empty. Matching a part of
        // it finds the library whatever its folder or version suffix.
        if (info->dlpi_name != nullptr &&
            std::string_view(info->dlpi_name).find("libgit2") !=
                std::string_view::npos) {
          *static_cast<bool*>(found) = true;
        }
        // Zero tells dl_iterate_phdr to go on to the next object. The lambda captures nothing, as
        // it has to turn into a C function pointer, so the flag travels through the last argument.
        return 0;
      },
      &loaded);
  return loaded;
}

// What makes --git fast: a repository the own reader takes on does not
// load libgit2 at all.
TEST(GitTrackedTest, APlainRepositoryIsReadWithoutLibgit2) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  // A library loaded by an earlier test may still be there, and the check after the first Load
  // would then fail for no fault of that Load. The test therefore says something only when it runs
  // before those that use libgit2, or in a process of its own.
  if (Libgit2Loaded()) {
    GTEST_SKIP() << "an earlier test in this process loaded libgit2";
  }
  ScopedTempTree tree;
  Git git(tree);
  MakePlain(tree, git, "repo");
  std::string error;
  ASSERT_NE(GitTracked::Load(tree.Path("repo/src"), &error), nullptr) << error;
  EXPECT_FALSE(Libgit2Loaded());
  // The counterpart: core.worktree makes the own reader decline, so libgit2 has to be loaded now.
  // This also shows that Libgit2Loaded can find it, without which the check above would prove
  // nothing.
  git("repo", {"config", "core.worktree", tree.Path("repo")});
  ASSERT_NE(GitTracked::Load(tree.Path("repo/src"), &error), nullptr) << error;
  EXPECT_TRUE(Libgit2Loaded());
}

// libgit2 opens only repositories of the user who runs it (or listed in
// safe.directory); the own reader leaves any other to it.
TEST(GitTrackedTest, ARepositoryOfAnotherUserIsLeftToLibgit2) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
  ScopedTempTree tree;
  Git git(tree);
  MakePlain(tree, git, "repo");
  // Only the .git directory changes hands, which is enough for the own reader to decline. A group
  // of -1 leaves the group as it is.
  ASSERT_EQ(
      ::chown(tree.Path("repo/.git").c_str(), 4242, static_cast<gid_t>(-1)), 0);
  const std::string dir = tree.Path("repo");
  const std::string native = Outcome(dir, GitReader::kNative);
  EXPECT_EQ(native.rfind("error: '" + dir + "': left to libgit2: ", 0), 0u)
      << native;
  // The two are compared with each other and not with a fixed text, because whether libgit2 opens
  // the repository depends on the safe.directory setting where the test runs.
  EXPECT_EQ(Outcome(dir, GitReader::kNativeThenLibgit2),
            Outcome(dir, GitReader::kLibgit2));
  // Gives the directory back to root, the user this test runs as, before the tree is cleaned up.
  ASSERT_EQ(::chown(tree.Path("repo/.git").c_str(), 0, static_cast<gid_t>(-1)),
            0);
}

}  // namespace
}  // namespace zemb
