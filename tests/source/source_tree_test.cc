// What zemb counts of a source tree in argument mode, run as a program on
// trees built here: binary files, the skipped counts, --all against the
// dialogue, links, FILE operands, lists of operands, path excludes and
// extension lists.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using namespace std::string_literals;
using testing::MaskTimes;
using testing::ProgramRun;
using testing::ScopedTempTree;

ProgramRun RunArgs(const ScopedTempTree& tree, const std::vector<std::string>& args,
               const std::string& input = "") {
  return testing::RunZemb(tree, args, input, tree.root());
}

// The JSON document of zemb --json --by-file |args|, which is to end with
// |status| (1 where a DIR does not exist).
nlohmann::json Json(const ScopedTempTree& tree, std::vector<std::string> args,
                    const std::string& input = "", int status = 0) {
  args.insert(args.begin(), {"--json", "--by-file"});
  ProgramRun run = RunArgs(tree, args, input);
  EXPECT_EQ(run.exit_code, status) << run.err;
  return nlohmann::json::parse(run.out, nullptr, false);
}

// The counted files of each path of |document|: "path lines bytes".
std::vector<std::set<std::string>> Files(const nlohmann::json& document) {
  std::vector<std::set<std::string>> all;
  for (const auto& path : document["paths"]) {
    std::set<std::string>& files = all.emplace_back();
    if (!path.contains("files")) continue;
    for (const auto& file : path["files"]) {
      files.insert(file["path"].get<std::string>() + " " +
                   std::to_string(file["lines"].get<int>()) + " " +
                   std::to_string(file["bytes"].get<int>()));
    }
  }
  return all;
}

// Files with a NUL in their first 8000 bytes are binary; text past it, an
// empty file, and a UTF-16 file (NULs in every ASCII character) as stated.
void BuildMixed(const ScopedTempTree& tree) {
  tree.File("t/nul-first.dat", std::string("ab\0cd\n", 6));
  tree.File("t/nul-late.txt", std::string(8000, 'x') + std::string("\n\0\n", 3));
  tree.File("t/empty.txt", "");
  tree.File("t/utf16.txt", std::string("\xff\xfeh\0i\0\n\0", 8));
  tree.File("t/plain.c", "int x;\n");
  tree.File("t/.gitignore", "*.o\n");
  tree.File("t/a.o", "object\n");
  tree.File("t/.git/HEAD", "ref: refs/heads/main\n");
}

TEST(SourceTreeTest, BinaryFilesAndWhatWasSkipped) {
  ScopedTempTree tree;
  BuildMixed(tree);
  const std::set<std::string> text = {"t/nul-late.txt 2 8003", "t/empty.txt 0 0",
                                      "t/plain.c 1 7", "t/.gitignore 1 4"};
  struct Case {
    std::vector<std::string> options;
    std::set<std::string> more;  // beyond |text|
    int ignored;                 // -1: no "skipped"
    int binary;
  } cases[] = {
      {{}, {}, 2, 2},  // .git and a.o; nul-first.dat and utf16.txt
      {{"--binary"}, {"t/nul-first.dat 1 6", "t/utf16.txt 2 8"}, 2, 0},
      {{"--no-ignore"}, {"t/a.o 1 7", "t/.git/HEAD 1 21"}, 0, 2},
      {{"--all"},
       {"t/nul-first.dat 1 6", "t/utf16.txt 2 8", "t/a.o 1 7", "t/.git/HEAD 1 21"},
       -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back("t");
    const nlohmann::json document = Json(tree, args);
    std::set<std::string> expected = text;
    expected.insert(c.more.begin(), c.more.end());
    EXPECT_EQ(Files(document)[0], expected);
    const nlohmann::json& path = document["paths"][0];
    if (c.ignored < 0) {
      EXPECT_FALSE(path.contains("skipped"));
    } else {
      EXPECT_EQ(path["skipped"],
                nlohmann::json({{"ignored", c.ignored}, {"binary", c.binary}}));
    }
  }
  // The text report keeps its block; the counts are on standard error.
  ProgramRun run = RunArgs(tree, {"t"});
  EXPECT_EQ(run.err,
            "zemb: t: left out 2 ignored entries and 2 binary files (--all "
            "counts them)\n");
  EXPECT_EQ(RunArgs(tree, {"--all", "t"}).err, "");
}

TEST(SourceTreeTest, AllGivesTheDialoguesReportByteForByte) {
  ScopedTempTree tree;
  BuildMixed(tree);
  testing::BuildProject(tree);
  tree.Symlink("t/link", "../proj");
  const ProgramRun typed = RunArgs(tree, {}, "t,proj\n\n");
  const ProgramRun given = RunArgs(tree, {"--all", "t", "proj"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(given.err, "");
  EXPECT_EQ(testing::kDialogueHead + MaskTimes(given.out), MaskTimes(typed.out));
}

TEST(SourceTreeTest, LinksFileOperandsAndUnique) {
  ScopedTempTree tree;
  tree.File("real/a.c", "1\n");
  tree.File("real/b.h", "1\n2\n");
  tree.File("t/own.c", "x\n");
  tree.Symlink("t/dir-link", "../real");
  tree.Symlink("t/file-link.c", "../real/a.c");
  ASSERT_EQ(::link(tree.Path("t/own.c").c_str(), tree.Path("t/hard.c").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> files;
  } cases[] = {
      {{"t"},
       {"t/own.c 1 2", "t/hard.c 1 2", "t/dir-link/a.c 1 2", "t/dir-link/b.h 2 4",
        "t/file-link.c 1 2"}},
      {{"-L", "t"},
       {"t/own.c 1 2", "t/hard.c 1 2", "t/dir-link/a.c 1 2", "t/dir-link/b.h 2 4",
        "t/file-link.c 1 2"}},
      {{"-P", "t"}, {"t/own.c 1 2", "t/hard.c 1 2"}},
      {{"-P", "-L", "t"},
       {"t/own.c 1 2", "t/hard.c 1 2", "t/dir-link/a.c 1 2", "t/dir-link/b.h 2 4",
        "t/file-link.c 1 2"}},
      // A FILE operand is a tree of one file.
      {{"real/b.h"}, {"real/b.h 2 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Files(Json(tree, c.args))[0], c.files);
  }
  // --unique: each device and inode once per DIR, whichever name it has.
  const nlohmann::json unique = Json(tree, {"--unique", "-j", "1", "t", "t"});
  for (const std::set<std::string>& files : Files(unique)) {
    EXPECT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  }
  EXPECT_EQ(unique["paths"][0]["total"],
            nlohmann::json({{"files", 3}, {"lines", 4}, {"bytes", 8}}));
}

TEST(SourceTreeTest, FileLists) {
  ScopedTempTree tree;
  tree.File("a/x.c", "1\n");
  tree.File("b/y.h", "1\n2\n");
  tree.File(std::string("odd\nname\x01/z.c"), "\n");
  struct Case {
    std::string list;
    std::vector<std::string> paths;  // as the document names them
  } cases[] = {
      {"a\0b/y.h\0"s, {"a", "b/y.h"}},
      {"a\0nope"s, {"a", "nope"}},  // no NUL after the last
      {"odd\nname\x01\0"s, {"odd\nname\x01"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list));
    tree.File("list", c.list);
    for (const std::string& from : {std::string("--files0-from=list"),
                                    std::string("--files0-from=-")}) {
      const bool missing = std::find(c.paths.begin(), c.paths.end(),
                                     "nope") != c.paths.end();
      const nlohmann::json document = Json(
          tree, {from}, from.back() == '-' ? c.list : "", missing ? 1 : 0);
      std::vector<std::string> paths;
      for (const auto& path : document["paths"]) paths.push_back(path["path"]);
      EXPECT_EQ(paths, c.paths) << from;
    }
  }
  // An operand besides the list, and a list that cannot be read.
  ProgramRun both = RunArgs(tree, {"--files0-from=list", "a"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err.rfind("zemb: extra operand 'a'\n", 0), 0u) << both.err;
  ProgramRun missing = RunArgs(tree, {"--files0-from", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "zemb: --files0-from: cannot open 'nope' for reading: No such file "
            "or directory\n");
}

TEST(SourceTreeTest, PathExcludesAndExtensionLists) {
  ScopedTempTree tree;
  for (const char* name : {"t/a.c", "t/b.h", "t/README", "t/x.C", "t/app/m.c",
                           "t/app/deep/n.c", "t/lib/app/o.c", "t/build/g.c",
                           "t/src/build/h.c", "t/src/build.c"}) {
    tree.File(name, "1\n");
  }
  struct Case {
    std::vector<std::string> options;
    std::set<std::string> files;  // below t/
  } cases[] = {
      // A name glob, and path globs by Git's rules.
      {{"--exclude=app"}, {"a.c", "b.h", "README", "x.C", "build/g.c",
                           "src/build/h.c", "src/build.c"}},
      {{"--exclude", "app/*.c"}, {"a.c", "b.h", "README", "x.C", "app/deep/n.c",
                                  "lib/app/o.c", "build/g.c", "src/build/h.c",
                                  "src/build.c"}},
      {{"--exclude", "/build/"}, {"a.c", "b.h", "README", "x.C", "app/m.c",
                                  "app/deep/n.c", "lib/app/o.c", "src/build/h.c",
                                  "src/build.c"}},
      {{"--exclude", "**/app/**"}, {"a.c", "b.h", "README", "x.C", "build/g.c",
                                    "src/build/h.c", "src/build.c"}},
      // Folders only.
      {{"--exclude-dir=build*"}, {"a.c", "b.h", "README", "x.C", "app/m.c",
                                  "app/deep/n.c", "lib/app/o.c", "src/build.c"}},
      // Extensions as the report keys them: case kept, "" for none.
      {{"--include-ext=c,*.h"}, {"a.c", "b.h", "app/m.c", "app/deep/n.c",
                                 "lib/app/o.c", "build/g.c", "src/build/h.c",
                                 "src/build.c"}},
      {{"--include-ext", ".C", "--include-ext="}, {"README", "x.C"}},
      {{"--exclude-ext=c,h", "--exclude-ext", ""}, {"x.C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back("t");
    std::set<std::string> files;
    const std::vector<std::set<std::string>> counted = Files(Json(tree, args));
    for (const std::string& file : counted[0]) {
      files.insert(file.substr(2, file.find(' ') - 2));
    }
    EXPECT_EQ(files, c.files);
  }
}

TEST(SourceTreeTest, NameGlobsFollowTheLocale) {
  ScopedTempTree tree;
  tree.File("t/\xc3\xa9", "1\n");  // é in UTF-8
  tree.File("t/ab", "1\n");
  tree.File("t/c", "1\n");
  struct Case {
    const char* locale;
    int counted;
  } cases[] = {{"LC_ALL=C", 2}, {"LC_ALL=C.UTF-8", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // "?" is one character: in UTF-8 "é" is one, in C two bytes.
    const std::string out_path = tree.Path(".locale-out");
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = testing::StartZemb({"--json", "--exclude", "?", "t"}, tree.root(),
                                   in, out_fd, 2, {c.locale});
    ::close(in);
    ::close(out_fd);
    ASSERT_EQ(testing::WaitForExit(pid), 0);
    const nlohmann::json document =
        nlohmann::json::parse(testing::ReadFileOrEmpty(out_path));
    EXPECT_EQ(document["paths"][0]["total"]["files"], c.counted);
  }
}

}  // namespace
}  // namespace zemb
