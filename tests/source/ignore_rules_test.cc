// The ignore rules against Git itself: each case is a small repository
// made by git, and zemb --by-file --json must count exactly the files that
// `git ls-files --cached --others --exclude-standard` lists there (with a
// repository inside, what git lists run inside it). Then the parts on
// their own: patterns, .ignore files, VCS folders.

#include "source/ignore_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "source/wildmatch.h"
#include "tests/app/zemb_process.h"
#include "tests/source/git_runner.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::ReadFileOrEmpty;
using testing::ScopedTempTree;

// What zemb |args| writes on standard output, run in |dir| of |tree|
// with the environment git had there.
std::string RunZembIn(const ScopedTempTree& tree, const std::string& dir,
                      const std::vector<std::string>& args,
                      int expect_status = 0) {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(tree.Path(".zemb-out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(tree.Path(".zemb-err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = testing::StartZemb(args, tree.Path(dir), in, out, err,
                                 GitTestEnvironment(tree));
  ::close(in);
  ::close(out);
  ::close(err);
  EXPECT_EQ(testing::WaitForExit(pid), expect_status)
      << ReadFileOrEmpty(tree.Path(".zemb-err"));
  return ReadFileOrEmpty(tree.Path(".zemb-out"));
}

// The files zemb --by-file --json counts in |dir|, relative to it.
std::set<std::string> ZembFiles(const ScopedTempTree& tree,
                                const std::string& dir,
                                std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--by-file", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(".");
  const nlohmann::json document =
      nlohmann::json::parse(RunZembIn(tree, dir, args));
  std::set<std::string> files;
  for (const auto& file : document["paths"][0]["files"]) {
    std::string path = file["path"];
    files.insert(path.substr(2));  // "./"
  }
  return files;
}

// What git counts as the files of |dir|: tracked, untracked and not
// ignored; a repository inside (a submodule, or one of its own) by what
// git lists run inside it.
std::set<std::string> GitFiles(const ScopedTempTree& tree, const Git& git,
                               const std::string& dir) {
  std::set<std::string> files;
  for (std::string path : SplitNul(git(
           dir, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}))) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    const std::string inner = dir + "/" + path;
    if (::access(tree.Path(inner + "/.git").c_str(), F_OK) == 0) {
      for (const std::string& file : GitFiles(tree, git, inner)) {
        files.insert(path + "/" + file);
      }
    } else {
      files.insert(path);
    }
  }
  return files;
}

struct RepoCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  // git commands, each in the folder its first element names ("" the
  // repository); {"!", script} runs the shell script at the tree's root.
  std::vector<std::vector<std::string>> commands;
  std::string dir = "";  // the DIR counted, below the repository
};

TEST(IgnoreRulesTest, CountsWhatGitLists) {
  if (!HaveGit()) GTEST_SKIP() << "no git found to make the repositories";
  const RepoCase cases[] = {
      {"negation, anchoring and folder-only patterns",
       {{".gitignore", "*.log\n!keep.log\n/top.txt\nout/\ndoc/*.tmp\n"},
        {"a.log", "1\n"}, {"keep.log", "1\n"}, {"sub/b.log", "1\n"},
        {"top.txt", "1\n"}, {"sub/top.txt", "1\n"},
        {"out/x.c", "1\n"}, {"sub/out/y.c", "1\n"}, {"lib/out", "a file\n"},
        {"doc/a.tmp", "1\n"}, {"doc/deep/b.tmp", "1\n"}, {"src/x.c", "1\n"}},
       {}},
      {"double stars and escapes",
       {{".gitignore",
         "**/gen/\nlogs/**\na/**/b.txt\n\\#hash\n\\!bang\ntrail\\ \n"
         "space  \n*.[oa]\n[[:digit:]]x\n"},
        {"gen/x.c", ""}, {"src/gen/y.c", ""}, {"logs/l.txt", ""},
        {"logs/deep/m.txt", ""}, {"a/b.txt", ""}, {"a/x/y/b.txt", ""},
        {"ab.txt", ""}, {"#hash", ""}, {"!bang", ""}, {"trail ", ""},
        {"trail", ""}, {"space", ""}, {"x.o", ""}, {"x.a", ""}, {"x.c", ""},
        {"7x", ""}, {"ax", ""}},
       {}},
      {"nested overrides",
       {{".gitignore", "*.txt\nbuild/\n"}, {"sub/.gitignore", "!*.txt\n"},
        {"sub/deep/.gitignore", "b.txt\n!build/\n"}, {"a.txt", ""},
        {"sub/a.txt", ""}, {"sub/deep/a.txt", ""}, {"sub/deep/b.txt", ""},
        {"sub/deep/build/c.c", ""}, {"build/d.c", ""}},
       {}},
      {"info/exclude, core.excludesFile and their precedence",
       {{".gitignore", "!keep.ex\n"}, {"a.ex", ""}, {"keep.ex", ""},
        {"a.gx", ""}, {"a.cx", ""}, {"a.c", ""}},
       {{"!",
         "mkdir -p repo/.git/info git && printf '*.ex\\n' > repo/.git/info/exclude"
         " && printf '*.gx\\n' > git/ignore"}}},
      {"core.excludesFile set in the repository's config",
       {{"a.gx", ""}, {"a.cx", ""}, {"a.c", ""}},
       {{"!",
         "mkdir -p git && printf '*.gx\\n' > git/ignore && printf '*.cx\\n' > mine"},
        {"", "config", "core.excludesFile", "../mine"}}},
      {"a .gitignore above DIR",
       {{".gitignore", "*.o\nsub/skip/\n/sub/anchored.c\n"},
        {"sub/a.o", ""}, {"sub/a.c", ""}, {"sub/skip/x.c", ""},
        {"sub/anchored.c", ""}, {"sub/in/anchored.c", ""}},
       {},
       "sub"},
      {"a submodule with rules of its own",
       {{".gitignore", "*.c\n"}, {"top.c", ""}, {"top.h", ""},
        {"../lib/.gitignore", "*.tmp\n"}, {"../lib/l.c", ""},
        {"../lib/l.h", ""}},
       {{"../lib", "init", "-q"},
        {"../lib", "add", "."},
        {"../lib", "commit", "-qm", "lib"},
        {"", "-c", "protocol.file.allow=always", "submodule", "add", "-q",
         "../lib", "mod"},
        {"!", "echo x > repo/mod/new.tmp && echo y > repo/mod/new.c"}}},
      {"a repository inside an ignored folder, and one that is not",
       {{".gitignore", "vendor/\n"}, {"vendor/inner/v.c", ""},
        {"other/o.c", ""}, {"other/o.tmp", ""}, {"other/.gitignore", "*.tmp\n"},
        {"main.c", ""}},
       {{"vendor/inner", "init", "-q"}, {"other", "init", "-q"}}},
  };
  for (const RepoCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempTree tree;
    Git git(tree);
    tree.Dir("repo");
    git("repo", {"init", "-q"});
    for (const auto& [path, content] : c.files) {
      tree.File(path.rfind("../", 0) == 0 ? path.substr(3) : "repo/" + path,
                content);
    }
    for (const std::vector<std::string>& command : c.commands) {
      const std::vector<std::string> args(command.begin() + 1, command.end());
      if (command[0] == "!") {
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_t pid = testing::StartProgram("/bin/sh", {"-c", args[0]},
                                          tree.root(), in, 2, 2);
        ::close(in);
        ASSERT_EQ(testing::WaitForExit(pid), 0);
        continue;
      }
      const std::string where =
          command[0].rfind("../", 0) == 0 ? command[0].substr(3)
                                          : "repo/" + command[0];
      git(where, args);
    }
    const std::string dir = c.dir.empty() ? "repo" : "repo/" + c.dir;
    const std::set<std::string> expected = GitFiles(tree, git, dir);
    EXPECT_EQ(ZembFiles(tree, dir), expected);
    // One thread walks as many do.
    EXPECT_EQ(ZembFiles(tree, dir, {"-j", "1"}), expected);
  }
}

TEST(IgnoreRulesTest, DotIgnoreFilesAndVcsFolders) {
  ScopedTempTree tree;
  // No Git anywhere: .gitignore and .ignore still hold; .ignore over
  // .gitignore in its folder; VCS folders are never walked, a file of such
  // a name (but .git) is counted.
  tree.File("t/.gitignore", "*.a\n*.b\n");
  tree.File("t/.ignore", "!*.b\n*.c\n");
  tree.File("t/sub/.ignore", "!x.c\n");
  for (const char* name : {"x.a", "x.b", "x.c", "sub/x.c", "sub/y.c",
                           ".hg/h", ".svn/s", ".bzr/b", "_darcs/d", ".git/g",
                           "sub/.hg", "plain.txt"}) {
    tree.File(std::string("t/") + name, "1\n");
  }
  const std::set<std::string> expected = {".gitignore", ".ignore", "x.b",
                                          "sub/.ignore", "sub/x.c", "sub/.hg",
                                          "plain.txt"};
  EXPECT_EQ(ZembFiles(tree, "t"), expected);
  // --no-ignore and --all walk them all.
  EXPECT_EQ(ZembFiles(tree, "t", {"--no-ignore"}).size(), 15u);
  const nlohmann::json document = nlohmann::json::parse(
      RunZembIn(tree, "t", {"--json", "."}));
  // .hg .svn .bzr _darcs .git, x.a, x.c, sub/y.c
  EXPECT_EQ(document["paths"][0]["skipped"],
            nlohmann::json({{"ignored", 8}, {"binary", 0}}));
}

TEST(IgnorePatternTest, LinesAndMatches) {
  struct Case {
    const char* line;
    const char* path;  // relative to the file's folder "a/"
    bool folder;
    int expect;  // 1 ignored, 0 re-included, -1 no match
  } cases[] = {
      {"", "a/x", false, -1},
      {"# comment", "a/# comment", false, -1},
      {"\\# not", "a/# not", false, 1},
      {"x", "a/d/x", false, 1},
      {"/x", "a/d/x", false, -1},
      {"/x", "a/x", false, 1},
      {"d/x", "a/d/x", false, 1},
      {"d/x", "a/e/d/x", false, -1},
      {"x/", "a/x", false, -1},
      {"x/", "a/x", true, 1},
      {"!x", "a/x", false, 0},
      {"x   ", "a/x", false, 1},
      {"x\\  ", "a/x ", false, 1},
      {"x\r", "a/x", false, 1},
      {"*.c", "a/d/y.c", false, 1},
      {"d/*.c", "a/d/e/y.c", false, -1},
      {"**/y", "a/d/e/y", false, 1},
      {"d/**", "a/d/e/y", false, 1},
      {"d/**/y", "a/d/y", false, 1},
      {"d/**/y", "a/d/e/f/y", false, 1},
      {"d**y", "a/dzy", false, 1},
      {"d**y", "a/d/y", false, -1},
      {"[!a]", "a/b", false, 1},
      {"[!a]", "a/a", false, -1},
      {"[a-c]x", "a/bx", false, 1},
      {"d?y", "a/d/y", false, -1},
      {"trailing\\", "a/trailing\\", false, -1},
      // Globs, with the literal bytes at their ends and after a leading
      // "*" that every match holds.
      {"*.asn1.[ch]", "a/x.asn1.c", false, 1},
      {"*.asn1.[ch]", "a/x.asn2.c", false, -1},
      {"*.o.*", "a/k.o.cmd", false, 1},
      {"*.o.*", "a/k.o", false, -1},
      {"cscope.*", "a/cscope.out", false, 1},
      {"cscope.*", "a/xcscope.out", false, -1},
      {"*a*a", "a/aa", false, 1},
      {"*a*a", "a/a", false, -1},
      {"[]]x", "a/]x", false, 1},
      {"[[:digit:]]]", "a/1]", false, 1},
      {"a\\*b", "a/a*b", false, 1},
      {"a\\*b", "a/axb", false, -1},
      {"*\\xyz", "a/qxyz", false, 1},
      {"d/*/[ab]", "a/d/e/b", false, 1},
      {"d/*/[ab]", "a/e/e/b", false, -1},
      {"**/x.?", "a/x.c", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " against " + c.path);
    std::vector<IgnorePattern> patterns;
    ParseIgnoreText(c.line, "a/", &patterns);
    IgnoreNode node;
    node.patterns = patterns;
    const std::string path = c.path;
    const std::string name = path.substr(path.rfind('/') + 1);
    int got = -1;
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
      if (it->Matches(path, name, [&] { return c.folder; })) {
        got = it->negated() ? 0 : 1;
        break;
      }
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(IsIgnored(&node, path, name, [&] { return c.folder; }),
              c.expect == 1);
  }
}

// The index a folder's patterns get answers as the patterns in order do:
// the last match wins, whatever kind each pattern is.
TEST(IgnorePatternTest, TheIndexKeepsTheLastMatchWinning) {
  const std::string text =
      "*.o\n!keep.o\nk*\n!*.tar.gz\n*.gz\nbuild\n!build/\n/top.o\n"
      "/top.c\nd/top.c/\n*~\nsub/*.o\n!sub/keep.o\nkeep.o\n!*.o\n*.o\n";
  // In a file at the top, and in one of the folder "f/".
  for (const std::string base : {"", "f/"}) {
    IgnoreNode plain;
    ParseIgnoreText(text, base, &plain.patterns);
    IgnoreNode indexed;
    indexed.patterns = plain.patterns;
    indexed.Compile();
    for (const char* path :
         {"a.o", "keep.o", "kx", "a.tar.gz", "a.gz", "build", "top.o",
          "d/top.o", "a~", "sub/a.o", "sub/keep.o", "d/keep.o", "plain.c",
          "k.tar.gz", ".o", "o", "top.c", "d/top.c", "x/top.c"}) {
      const std::string p = base + path;
      const std::string name = p.substr(p.rfind('/') + 1);
      for (bool folder : {false, true}) {
        SCOPED_TRACE(p + (folder ? "/" : ""));
        auto is_folder = [&] { return folder; };
        EXPECT_EQ(indexed.LastMatch(p, name, is_folder),
                  plain.LastMatch(p, name, is_folder) == nullptr
                      ? nullptr
                      : &indexed.patterns[plain.LastMatch(p, name, is_folder) -
                                          plain.patterns.data()]);
      }
    }
  }
}

}  // namespace
}  // namespace zemb
