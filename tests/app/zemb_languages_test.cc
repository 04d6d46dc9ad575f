// zemb --languages from the program itself: the text report (a whole
// transcript), the JSON document with --by-file and --total against the
// default report of the same tree, --git, and bad usage.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::kBanner;
using testing::MaskTimes;
using testing::ProgramRun;
using testing::ScopedTempTree;

// Runs the program over small trees of known content and compares whole reports, so that every
// expected number can be worked out from the strings written to the files. The text and JSON tests
// share the tree of BuildLanguages: a change to a file there moves the totals in both, now 7
// files, 14 lines and 107 bytes. Files indexes the --by-file part of a JSON document by path, for
// the tests that look at single files. The --git test builds a real repository first.
ProgramRun RunWith(const ScopedTempTree& tree, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
  return testing::RunZemb(tree, args, "", cwd.empty() ? tree.root() : cwd);
}

// A file of each kind the detection tells apart: by extension (.c, .h,
// .js with CRLF), by name (Makefile), by its #! line (bin/run), a binary
// file, an empty one and one of no known language.
void BuildLanguages(const ScopedTempTree& tree) {
  // One comment line, one of code and one blank: a line with both code and a comment counts as
  // code. With util.h this makes the C row: 2 code, 1 comment, 1 blank, and 21 + 13 = 34 bytes.
  tree.File("langs/main.c", "/* c */\nint a; // x\n\n");
  tree.File("langs/util.h", "int f(void);\n");
  tree.File("langs/Makefile", "# m\nall:\n\techo hi\n");
  // Both lines count as code, the #! line too, which is why the Python row shows 2 code and 0
  // comment.
  tree.File("langs/bin/run", "#!/usr/bin/env python3\nprint(1)  # p\n");
  // The length is given because the text holds NUL bytes, at which a plain C string would end. The
  // literal is split after \x7f because the E of "ELF" would otherwise be read as another hex
  // digit.
  tree.File("langs/data.bin", std::string("\x7f" "ELF\0\0\x01\n", 8));
  // Adds a file but no lines: Python has 2 files, and its 2 lines both come from bin/run.
  tree.File("langs/empty.py", "");
  // The last line has no newline and is counted all the same: 2 code and 1 blank make 3 lines in 4
  // bytes.
  tree.File("langs/notes.xyz", "a\n\nb");
  // Each carriage return counts as a byte but changes no line's kind: 6 + 8 = 14 bytes, 1 comment
  // and 1 code.
  tree.File("langs/win.js", "// w\r\nx = 1;\r\n");
}

TEST(ZembLanguagesTest, TextReport) {
  ScopedTempTree tree;
  BuildLanguages(tree);
  ProgramRun run = RunWith(tree, {"--languages", "langs", "nope"});
  EXPECT_EQ(run.exit_code, 1);  // "nope" is missing
  EXPECT_EQ(run.err, "zemb: OSError: [Errno 2] No such file or directory: 'nope'\n");
  // data.bin is in no row, so the total is 7 files and not 8. Lines are the sum of the three
  // kinds, 9 + 3 + 2 = 14. "Other" stands after the languages, which are in order of name, and the
  // missing path is reported in its place after langs.
  EXPECT_EQ(MaskTimes(run.out),
            "\n"
            "Path      :  langs\n"
            "Directory :  langs\n"
            "================================================================================\n"
            "Language             Files      Code   Comment     Blank      Lines        Bytes\n"
            "================================================================================\n"
            "C                        2         2         1         1          4           34\n"
            "JavaScript               1         1         1         0          2           14\n"
            "Makefile                 1         2         1         0          3           18\n"
            "Python                   2         2         0         0          2           37\n"
            "Other                    1         2         0         1          3            4\n"
            "--------------------------------------------------------------------------------\n"
            "Total                    7         9         3         2         14          107\n"
            "================================================================================\n"
            "Time consumed X seconds\n"
            "################################################################################\n"
            "Given path  nope does not exist\n" +
                kBanner);
}

// path -> the member |name| of each file of the first path's "files".
std::map<std::string, nlohmann::json> Files(const ProgramRun& run) {
  // Each value is the file's whole object, not one member. Only the first directory is read, so
  // this suits runs with a single one. Parsing throws on bad JSON, so the callers check the exit
  // status first.
  std::map<std::string, nlohmann::json> files;
  nlohmann::json doc = nlohmann::json::parse(run.out);
  for (const auto& file : doc["paths"][0]["files"]) files[file["path"]] = file;
  return files;
}

TEST(ZembLanguagesTest, JsonByFileAgreesWithTheDefaultReport) {
  ScopedTempTree tree;
  BuildLanguages(tree);
  ProgramRun languages = RunWith(tree, {"--languages", "--json", "--by-file", "--total", "langs"});
  ASSERT_EQ(languages.exit_code, 0) << languages.err;
  // The same tree without --languages gives line and byte counts to hold the language counts
  // against.
  ProgramRun plain = RunWith(tree, {"--binary", "--json", "--by-file", "langs"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;

  const std::map<std::string, std::string> expected = {
      {"langs/main.c", "C"},          {"langs/util.h", "C"},
      {"langs/Makefile", "Makefile"}, {"langs/bin/run", "Python"},
      {"langs/empty.py", "Python"},   {"langs/notes.xyz", "Other"},
      {"langs/win.js", "JavaScript"}};
  std::map<std::string, nlohmann::json> files = Files(languages);
  std::map<std::string, nlohmann::json> counted = Files(plain);
  // Together with the lookup of each expected path below, equal sizes prove that no other file is
  // listed, data.bin included.
  ASSERT_EQ(files.size(), expected.size());
  for (const auto& [path, language] : expected) {
    SCOPED_TRACE(path);
    const nlohmann::json& file = files.at(path);
    EXPECT_EQ(file["language"], language);
    // Every line is one of the three, and the lines are the default's.
    EXPECT_EQ(file["code"].get<int>() + file["comment"].get<int>() + file["blank"].get<int>(),
              file["lines"].get<int>());
    EXPECT_EQ(file["lines"], counted.at(path)["lines"]);
    EXPECT_EQ(file["bytes"], counted.at(path)["bytes"]);
    // A file with a known language is described by that alone; the extension is given just for
    // those under "Other".
    EXPECT_EQ(file.contains("extension"), language == "Other");
  }
  EXPECT_EQ(files.at("langs/notes.xyz")["extension"], ".xyz");
  // The binary file is counted by the default report only, with --binary.
  EXPECT_EQ(counted.count("langs/data.bin"), 1u);

  nlohmann::json doc = nlohmann::json::parse(languages.out);
  // The binary file is not dropped silently: it is counted here, by reason, and left out of the
  // total below.
  EXPECT_EQ(doc["paths"][0]["skipped"], nlohmann::json({{"binary", 1}}));
  EXPECT_EQ(doc["paths"][0]["total"],
            nlohmann::json({{"files", 7}, {"code", 9}, {"comment", 3}, {"blank", 2},
                            {"lines", 14}, {"bytes", 107}}));
  // With one directory the grand total must equal that directory's own. The grand total also keeps
  // "Other" last.
  EXPECT_EQ(doc["total"]["total"], doc["paths"][0]["total"]);
  EXPECT_EQ(doc["total"]["languages"].back()["language"], "Other");
}

TEST(ZembLanguagesTest, OtherFormatsAndSorting) {
  ScopedTempTree tree;
  tree.File("d/a.c", "// a\nint a;\n\n");
  tree.File("d/b.py", "x = 1\n");
  // The comma makes the CSV output quote the path. Unlike .xyz above, .txt has a language of its
  // own, "Text".
  tree.File("d/c,d.txt", "t\n");
  // The grand total's CSV rows leave the directory empty. By lines with -r, C with 3 comes last,
  // and Text and Python, equal at 1, stand in reverse order of name. By bytes the largest comes
  // first: 13, 6, 2, which add up to the 21 of the Markdown total.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--languages", "--format=csv", "--total", "d"},
       "dir,dir_hex,language,files,code,comment,blank,lines,bytes\r\n"
       "d,,C,1,1,1,1,3,13\r\n"
       "d,,Python,1,1,0,0,1,6\r\n"
       "d,,Text,1,1,0,0,1,2\r\n"
       ",,C,1,1,1,1,3,13\r\n"
       ",,Python,1,1,0,0,1,6\r\n"
       ",,Text,1,1,0,0,1,2\r\n"},
      {{"--languages", "--format=tsv", "--sort=lines", "-r", "d"},
       "dir\tdir_hex\tlanguage\tfiles\tcode\tcomment\tblank\tlines\tbytes\n"
       "d\t\tText\t1\t1\t0\t0\t1\t2\n"
       "d\t\tPython\t1\t1\t0\t0\t1\t6\n"
       "d\t\tC\t1\t1\t1\t1\t3\t13\n"},
      {{"--languages", "--format=csv", "--by-file", "--sort=bytes", "d"},
       "dir,dir_hex,path,path_hex,language,extension,code,comment,blank,lines,bytes\r\n"
       "d,,d/a.c,,C,,1,1,1,3,13\r\n"
       "d,,d/b.py,,Python,,1,0,0,1,6\r\n"
       "d,,\"d/c,d.txt\",,Text,,1,0,0,1,2\r\n"},
      {{"--languages", "--format=markdown", "--sort=bytes", "d"},
       "### d\n\n"
       "| language | files | code | comment | blank | lines | bytes |\n"
       "|---|---:|---:|---:|---:|---:|---:|\n"
       "| C | 1 | 1 | 1 | 1 | 3 | 13 |\n"
       "| Python | 1 | 1 | 0 | 0 | 1 | 6 |\n"
       "| Text | 1 | 1 | 0 | 0 | 1 | 2 |\n"
       "| **Total** | **3** | **3** | **1** | **1** | **5** | **21** |\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunWith(tree, c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[1];
  }
}

TEST(ZembLanguagesTest, GitCountsOnlyTrackedFiles) {
  if (std::string(ZEMB_GIT).empty()) GTEST_SKIP() << "no git found";
  ScopedTempTree tree;
  tree.File("repo/a.c", "// a\nint a;\n");
  tree.File("repo/.gitignore", "*.o\n");
  auto git = [&](const std::vector<std::string>& args) {
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The two variables keep the machine's and the user's git settings, such as a global ignore
    // list, from changing what is tracked. What git prints goes to the test's own standard error,
    // so |in| is the only descriptor to close.
    pid_t pid = testing::StartProgram(ZEMB_GIT, args, tree.Path("repo"), in, 2, 2,
                                      {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + tree.root()});
    ::close(in);
    ASSERT_EQ(testing::WaitForExit(pid), 0) << args[0];
  };
  git({"init", "-q"});
  // Adding to the index is enough for a file to count as tracked; nothing is committed.
  git({"add", "-A"});
  // Must be written after "add -A", which would otherwise track it too.
  tree.File("repo/untracked.py", "x = 1\n");
  ProgramRun run = RunWith(tree, {"--languages", "--json", "--by-file", "--git", "repo"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, nlohmann::json> files = Files(run);
  // a.c and .gitignore: the hidden file counts because it is tracked, and git's own files under
  // .git do not.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("repo/a.c")["comment"], 1);
  EXPECT_EQ(files.at("repo/.gitignore")["language"], "Other");
}

TEST(ZembLanguagesTest, BadUsage) {
  ScopedTempTree tree;
  // The directory is a valid one, so the value given to --languages is the only error. It must
  // stop the run before any report is written.
  ProgramRun run = RunWith(tree, {"--languages=1", "."});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err,
            "zemb: option '--languages' doesn't allow an argument\n"
            "Try 'zemb --help' for more information.\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace zemb
