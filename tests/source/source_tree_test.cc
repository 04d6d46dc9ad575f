// What zemb counts of a source tree in argument mode, run as a program on
// trees built here: binary files, the skipped counts, --all against the
// dialogue, links, FILE operands, lists of operands, path excludes and
// extension lists.

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::MaskTimes;
using testing::ProgramRun;
using testing::ScopedTempTree;

ProgramRun RunArgs(const ScopedTempTree& tree, const std::vector<std::string>& args,
               const std::string& input = "") {
  return testing::RunZemb(tree, args, input, tree.root());
}

// The JSON document of zemb --json --by-file |args|.
nlohmann::json Json(const ScopedTempTree& tree, std::vector<std::string> args,
                    const std::string& input = "") {
  args.insert(args.begin(), {"--json", "--by-file"});
  ProgramRun run = RunArgs(tree, args, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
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

}  // namespace
}  // namespace zemb
