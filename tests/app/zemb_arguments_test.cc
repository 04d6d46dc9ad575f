// zemb with directories as arguments: the report blocks, the JSON document
// and the command-line errors, from the program itself.

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/convert_bytes.h"
#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::MaskTimes;
using testing::ProgramRun;
using testing::RunZemb;
using testing::ScopedTempTree;

using testing::BuildProject;
using testing::EmptyBlock;
using testing::kBanner;
// Runs the program in a temporary tree and checks its exit status, standard output and standard
// error together. The first test holds the argument mode against the typed dialogue; the next
// three check warnings, --fail-fast and usage errors. The JSON tests rest on a second source:
// ParseRows reads the text report of the same directory back into numbers, Bytes undoes the hex
// form of names, and python3 parses the document on its own. Times differ from run to run, so
// reports pass through MaskTimes before they are compared.
const std::string& kHead = testing::kDialogueHead;

// Passes an empty string as the typed input and starts in the tree's root, so that relative names
// such as proj/fifo resolve there and come back in the output just as they were given.
ProgramRun RunWithArgs(const ScopedTempTree& tree,
                       const std::vector<std::string>& args) {
  return RunZemb(tree, args, "", tree.root());
}

TEST(ZembArgumentsTest, EachArgumentIsReportedAsTheDialogueReportsATypedPiece) {
  ScopedTempTree tree;
  BuildProject(tree);
  tree.File("a,b/x.c", "1\n");
  // The spaces belong to the name on both sides; a program that trimmed its arguments or pieces
  // would report this directory as missing.
  tree.File(" spaced /y.c", "1\n2\n");
  tree.File("[old]/z.c", "\n");
  // A comma in the name would cut it in two at the prompt, so this directory and "a,b" are left to
  // the argument-only cases below.
  tree.File("[a,b]/z.c", "\n");
  // The same pieces typed at the prompt (where commas cut) and given as
  // arguments (where they do not).
  ProgramRun typed = RunZemb(tree, {}, "proj,nope,, spaced ,proj/lib,[old]\n\n",
                             tree.root());
  // The arguments follow the order of the typed pieces, and "" stands for the empty piece between
  // the two commas in a row. Both ways it gives a "does not exist" line with an empty name.
  ProgramRun given =
      RunWithArgs(tree, {"--all", "proj", "nope", "", " spaced ", "proj/lib", "[old]"});
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  // The dialogue goes on quietly past a path that does not exist; the
  // argument mode says so on standard error too, and ends with status 1.
  EXPECT_EQ(typed.err, "");
  EXPECT_EQ(given.exit_code, 1);
  EXPECT_EQ(given.err,
            "zemb: OSError: [Errno 2] No such file or directory: 'nope'\n"
            "zemb: OSError: [Errno 2] No such file or directory: ''\n");
  // The two outputs may differ only in the dialogue's opening text, added here in front, and in
  // the masked times.
  EXPECT_EQ(kHead + MaskTimes(given.out), MaskTimes(typed.out));
  EXPECT_NE(given.out.find("Given path  nope does not exist\n"
                           "Given path   does not exist\n"),
            std::string::npos);

  struct Case {
    std::string arg;
    std::string path_line;
  } cases[] = {{"a,b", "Path      :  a,b\n"},
               {"[a,b]", "Path      :  [a,b]\n"}};
  for (const Case& c : cases) {
    ProgramRun run = RunWithArgs(tree, {c.arg});
    EXPECT_EQ(run.exit_code, 0) << c.arg;
    // Position 0 means that the block starts with its blank line and that nothing, such as the
    // dialogue's opening text, is printed before it.
    EXPECT_EQ(run.out.find("\n" + c.path_line), 0u) << c.arg << run.out;
    EXPECT_NE(run.out.find("*.c                         1"), std::string::npos)
        << c.arg;
    EXPECT_EQ(run.out.substr(run.out.size() - kBanner.size()), kBanner);
  }
}

TEST(ZembArgumentsTest, FailuresWarnAndGoOnOrStopWithFailFast) {
  ScopedTempTree tree;
  BuildProject(tree);
  ProgramRun proj_only = RunWithArgs(tree, {"--all", "proj"});
  // The banner is cut off the end to leave the bare block of proj, from which the cases below
  // build their expected output. It is masked here because it is compared with masked output.
  const std::string proj_report =
      MaskTimes(proj_only.out.substr(0, proj_only.out.size() - kBanner.size()));
  const std::string not_dir = "OSError: [Errno 20] Not a directory: ";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      // By default a DIR that is no directory (a pipe; a file would be
      // counted as a tree of one file) is warned about, reported
      // empty, and the others are reported all the same.
      {{"proj/fifo", "proj"},
       EmptyBlock("proj/fifo") + proj_report + kBanner,
       "zemb: " + not_dir + "'proj/fifo'\n"},
      {{"--json", "nope", "proj/fifo"}, "",
       "zemb: OSError: [Errno 2] No such file or directory: 'nope'\n"
       "zemb: " + not_dir + "'proj/fifo'\n"},
      // --fail-fast: what was reported before the failure stays; no banner.
      {{"--fail-fast", "proj/fifo", "proj"}, "", "zemb: " + not_dir + "'proj/fifo'\n"},
      {{"proj", "--fail-fast", "nope", "proj/fifo"},
       proj_report + "Given path  nope does not exist\n",
       "zemb: OSError: [Errno 2] No such file or directory: 'nope'\n"
       "zemb: " + not_dir + "'proj/fifo'\n"},
      // A document is written whole or not at all.
      {{"--fail-fast", "--json", "proj", "proj/fifo"}, "", "zemb: " + not_dir + "'proj/fifo'\n"},
      {{"--fail-fast", "--format=csv", "proj", "proj/fifo"}, "",
       "zemb: " + not_dir + "'proj/fifo'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // --all: the dialogue's count of the tree, .git/ and all.
    std::vector<std::string> args = {"--all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = RunWithArgs(tree, args);
    EXPECT_EQ(run.exit_code, 1);
    // Tests the case's own first argument, as args[0] is always "--all". Only the row that begins
    // with --json expects a document, and its |out| is not used. The row with --fail-fast before
    // --json takes the other branch, where the output must be empty.
    if (c.args[0] == "--json") {
      // The last argument turns exceptions off: bad JSON gives a discarded value, so the check
      // below can print the output instead of the test ending in a throw.
      nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << run.out;
      // Entries keep the order of the arguments, so index 0 is the missing "nope" and index 1 is
      // proj/fifo, with the same error number as in the message. It still has a total, of 0 files.
      EXPECT_EQ(doc.at("paths")[1].at("errors")[0].at("errno"), 20);
      EXPECT_EQ(doc.at("paths")[1].at("total").at("files"), 0);
    } else {
      EXPECT_EQ(MaskTimes(run.out), c.out);
    }
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ZembArgumentsTest, EveryMessageBeginsWithTheNameAndNamesItsPath) {
  ScopedTempTree tree;
  BuildProject(tree);
  struct Case {
    std::vector<std::string> args;
    std::string path;  // what the message is about; empty: none
  } cases[] = {
      {{"nope"}, "'nope'"},
      {{"--json", "proj/fifo"}, "'proj/fifo'"},
      {{"--fail-fast", "--format=tsv", "proj", "proj/fifo"}, "'proj/fifo'"},
      {{"--format=markdown", "proj/fifo", "gone"}, "'proj/fifo'"},
      {{"--frobnicate"}, "'--frobnicate'"},
      {{"--sort=size", "proj"}, "'size'"},
      {{"--format"}, "'--format'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramRun run = RunWithArgs(tree, c.args);
    // The rows mix failures while reporting, which end with 1, and usage errors, which end with 2,
    // so only success is ruled out.
    EXPECT_NE(run.exit_code, 0);
    ASSERT_FALSE(run.err.empty());
    // Looks at the first line only: in the row with "gone" too, the first message must be about
    // proj/fifo, the argument that comes first.
    EXPECT_NE(run.err.substr(0, run.err.find('\n')).find(c.path), std::string::npos)
        << run.err;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      // The hint that follows a usage error is the one line allowed to lack the "zemb: " prefix.
      if (line == "Try 'zemb --help' for more information.") continue;
      EXPECT_EQ(line.rfind("zemb: ", 0), 0u) << line;
    }
  }
}

TEST(ZembArgumentsTest, UsageGoesToTheRightStreamWithTheRightStatus) {
  ScopedTempTree tree;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, "Usage: zemb [OPTION]... DIR...\n", ""},
      {{"--version"}, 0, "zemb ", ""},
      {{"--frobnicate", "proj"}, 2, "",
       "zemb: unrecognized option '--frobnicate'\n"
       "Try 'zemb --help' for more information.\n"},
      {{"--json"}, 2, "",
       "zemb: --json needs at least one DIR\n"
       "Try 'zemb --help' for more information.\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunWithArgs(tree, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(run.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
    // Needed beside the check above: where out_start is empty, that one compares "" with "" and
    // passes whatever was printed. This one then demands that standard output is empty.
    EXPECT_EQ(run.out.empty(), c.out_start.empty()) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
}

// One row of the text report: key and the three columns.
struct TextRow {
  std::string key;
  std::int64_t files = 0;
  std::int64_t lines = 0;
  // Kept as printed, number and unit, because the text report rounds. The JSON byte count is
  // turned into the same form with SizeText to be compared.
  std::string size;
};

// The rows and the totals line of a report block whose keys fit their
// 13-wide field.
std::vector<TextRow> ParseRows(const std::string& report, TextRow* total) {
  std::vector<TextRow> rows;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    // A row has 10 characters, then '*', then the key in 13, so its numbers start at 10 + 1 + 13 =
    // 24. The length test comes first because it keeps line[10] and substr(24) in range. Lines
    // that begin with '*' are no rows.
    const bool is_row = line.size() > 24 && line[10] == '*' && line[0] != '*';
    const bool is_total = line.rfind("          Total", 0) == 0;
    if (!is_row && !is_total) continue;
    TextRow row;
    if (is_row) {
      row.key = line.substr(11, 13);
      // Drops the padding after the key. If the field is all blanks, find_last_not_of gives npos,
      // npos + 1 wraps to 0 and the key becomes empty.
      row.key.erase(row.key.find_last_not_of(' ') + 1);
    }
    std::istringstream fields(line.substr(24));
    std::string number;
    std::string unit;
    // Size and unit are read as two words and joined again with one space, so the column's padding
    // does not get into the comparison with SizeText.
    fields >> row.files >> row.lines >> number >> unit;
    row.size = number + " " + unit;
    (is_row ? rows.emplace_back() : *total) = row;
  }
  return rows;
}

// The bytes a JSON text member stands for: its _hex sibling when there is
// one, else the text itself.
std::string Bytes(const nlohmann::json& object, const std::string& name) {
  if (!object.contains(name + "_hex")) return object.at(name).get<std::string>();
  std::string hex = object.at(name + "_hex").get<std::string>();
  std::string bytes;
  // Takes two digits at a time: "2ee9" gives 0x2e and 0xe9, which is ".\xe9". Writing i + 1 <
  // size() rather than subtracting from size() keeps an empty string from wrapping around.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(ZembArgumentsTest, JsonHoldsTheNumbersOfTheTextReport) {
  ScopedTempTree tree;
  BuildProject(tree);
  // Names that are not UTF-8 (Latin-1 bytes) next to ones that are.
  const std::string dir = "d\xff";
  tree.File(dir + "/a.\xe9", "1\n2\n3\n");
  tree.File(dir + "/b.\xc3\xa9", "1\n");
  tree.File(dir + "/\"quoted\"\\.c", "x");

  ProgramRun json_run =
      RunWithArgs(tree, {"--all", "--json", "proj", "nope\xfe", dir});
  ASSERT_EQ(json_run.exit_code, 1) << json_run.err;  // for nope
  // The doubled backslash is meant: the message spells the byte 0xfe out as the four characters
  // \xfe, while the JSON document carries it in hex.
  EXPECT_EQ(json_run.err,
            "zemb: OSError: [Errno 2] No such file or directory: 'nope\\xfe'\n");
  nlohmann::json doc = nlohmann::json::parse(json_run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json_run.out;
  const nlohmann::json& paths = doc.at("paths");
  ASSERT_EQ(paths.size(), 3u);

  EXPECT_EQ(Bytes(paths[1], "path"), "nope\xfe");
  // 6e 6f 70 65 are the letters of "nope" and fe is the stray byte, so the hex form holds the
  // whole name and not only the part that is not UTF-8.
  EXPECT_EQ(paths[1].at("path_hex"), "6e6f7065fe");
  EXPECT_FALSE(paths[1].at("exists").get<bool>());
  EXPECT_EQ(paths[1].size(), 3u);  // path, path_hex, exists

  // Index 1 is left out because the missing path has no counts to compare.
  for (int i : {0, 2}) {
    const nlohmann::json& entry = paths[i];
    const std::string path = Bytes(entry, "path");
    EXPECT_EQ(path, i == 0 ? "proj" : dir);
    EXPECT_TRUE(entry.at("exists").get<bool>());
    EXPECT_TRUE(entry.at("missing").empty());
    EXPECT_GE(entry.at("seconds").get<double>(), 0.0);

    // Counts the same directory again, alone and as text. It needs the same --all as the JSON run,
    // or the two could count different files.
    ProgramRun text_run = RunWithArgs(tree, {"--all", path});
    ASSERT_EQ(text_run.exit_code, 0);
    TextRow total;
    std::vector<TextRow> rows = ParseRows(text_run.out, &total);
    const nlohmann::json& extensions = entry.at("extensions");
    // Must hold before the loop, which pairs the rows by index; the order of the rows is thereby
    // checked as well.
    ASSERT_EQ(extensions.size(), rows.size()) << path;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const nlohmann::json& row = extensions[r];
      EXPECT_EQ(Bytes(row, "extension"), rows[r].key);
      EXPECT_EQ(row.at("files").get<std::int64_t>(), rows[r].files);
      EXPECT_EQ(row.at("lines").get<std::int64_t>(), rows[r].lines);
      EXPECT_EQ(SizeText(row.at("bytes").get<std::int64_t>()), rows[r].size);
    }
    const nlohmann::json& sum = entry.at("total");
    EXPECT_EQ(sum.at("files").get<std::int64_t>(), total.files);
    EXPECT_EQ(sum.at("lines").get<std::int64_t>(), total.lines);
    EXPECT_EQ(SizeText(sum.at("bytes").get<std::int64_t>()), total.size);
  }
  // The exact numbers, not only agreement: proj holds 5 files, 9 lines.
  EXPECT_EQ(paths[0].at("total"),
            nlohmann::json({{"files", 5}, {"lines", 9}, {"bytes", 67}}));
  // Only the key that is not UTF-8 carries hex.
  const nlohmann::json& d_rows = paths[2].at("extensions");
  // The keys stand in byte order, by the byte after the dot: 0x63 for "c", then 0xc3, then 0xe9.
  ASSERT_EQ(d_rows.size(), 3u);
  EXPECT_EQ(d_rows[0].at("extension"), ".c");
  EXPECT_EQ(d_rows[1].at("extension"), ".\xc3\xa9");
  EXPECT_FALSE(d_rows[1].contains("extension_hex"));
  EXPECT_EQ(d_rows[2].at("extension_hex"), "2ee9");
}

TEST(ZembArgumentsTest, JsonPipesIntoPythonJsonTool) {
  if (std::string(ZEMB_PYTHON3).empty()) GTEST_SKIP() << "no python3 found";
  ScopedTempTree tree;
  BuildProject(tree);
  tree.File("d\xff/a.\xe9", "1\n");
  ProgramRun run = RunWithArgs(tree, {"--all", "--json", "proj", "d\xff"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  tree.File(".io/doc.json", run.out);
  // json.tool reads the document; the one-liner gets the bytes back.
  const std::string script =
      "import json, sys; doc = json.load(open(sys.argv[1]));"
      "p = doc['paths'][1];"
      "assert bytes.fromhex(p['path_hex']) == b'd\\xff', p;"
      "assert bytes.fromhex(p['extensions'][0]['extension_hex']) == b'.\\xe9';"
      "print(doc['paths'][0]['total']['lines'])";
  // The first case shows that a stock parser accepts the document. In the second a failed assert
  // makes python3 exit with a status other than 0, and the 9 it prints is the line total of proj.
  struct Case {
    std::vector<std::string> args;
    std::string out_start;
  } cases[] = {{{"-m", "json.tool", tree.Path(".io/doc.json")}, "{\n    \"paths\": ["},
               {{"-c", script, tree.Path(".io/doc.json")}, "9\n"}};
  for (const Case& c : cases) {
    // Output goes to files and not to pipes, so the test can wait for the exit first and read
    // afterwards without python3 blocking on a full pipe. Both cases use the same files, and
    // O_TRUNC drops what the first one wrote.
    int out = ::open(tree.Path(".io/py-out").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(tree.Path(".io/py-err").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = testing::StartProgram(ZEMB_PYTHON3, c.args, tree.root(), in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    EXPECT_EQ(testing::WaitForExit(pid), 0)
        << testing::ReadFileOrEmpty(tree.Path(".io/py-err"));
    EXPECT_EQ(testing::ReadFileOrEmpty(tree.Path(".io/py-out")).substr(0, c.out_start.size()),
              c.out_start);
  }
}

}  // namespace
}  // namespace zemb
