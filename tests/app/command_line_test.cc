/*
 * Checks the command-line parser through tables of argument lists and the fields each should
 * produce. A row goes through ParseCommandLine, and the loop under the table compares the action,
 * then the paths, switches or messages that matter for that group. Successful rows must ask for a
 * report or the dialogue; help, version and usage errors must ask for an exit with a status and
 * text. One test reads the help text instead and holds it against the option table.
 */
#include "app/command_line.h"

#include "gtest/gtest.h"

namespace zemb {
namespace {

using Action = CommandLine::Action;

// Paths must come back byte for byte and in order, with options allowed between them. After "--"
// even "--json" is a path, while a single "-" and an empty argument are paths without it. No
// arguments at all select the dialogue.
TEST(CommandLineTest, ActionsAndDirectoriesTakenWhole) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::vector<std::string> paths;
  } cases[] = {
      {{}, Action::kDialogue, {}},
      {{"a"}, Action::kReport, {"a"}},
      {{"--json", "a", "b"}, Action::kReport, {"a", "b"}},
      {{"a", "--json", "b"}, Action::kReport, {"a", "b"}},
      {{"--", "-x", "--json"}, Action::kReport, {"-x", "--json"}},
      // The parser's list syntax ("[a,b]") and its marker stay plain text;
      // commas, blanks and empty arguments belong to the path.
      {{"[old]", "[a,b]", "[]", "\x01x", "\x01[y]", "a,b", " sp ", "", "-", "{}"},
       Action::kReport,
       {"[old]", "[a,b]", "[]", "\x01x", "\x01[y]", "a,b", " sp ", "", "-", "{}"}},
      {{"d\xff\xfe"}, Action::kReport, {"d\xff\xfe"}},
  };
  for (const Case& c : cases) {
    CommandLine line = ParseCommandLine(c.args);
    // EXPECT lets the loop go on after a mismatch, so the arguments are printed to tell which row
    // failed.
    EXPECT_EQ(line.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.paths, c.paths);
    // Joining the two strings checks in one comparison that neither has text.
    EXPECT_EQ(line.out + line.err, "");
  }
}

// Covers switches in long, short and clustered form, and globs given either after "=" or as the
// next argument. The paths are compared too, which shows that a glob was not also taken as a
// directory.
TEST(CommandLineTest, OptionsAndTheirGlobs) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    // Letters stand in the order in which the loop below appends them, not in that of the
    // arguments: the second row gives -x last, yet expects "xgtf". A new switch needs its letter
    // in the same place in both.
    std::string flags;  // F x g t f T r for the switches that are on
  } cases[] = {
      {{"a"}, {"a"}, {}, ""},
      {{"-k", "--git", "a", "--total", "--by-file", "-x"}, {"a"}, {}, "xgtf"},
      {{"-kx", "a"}, {"a"}, {}, "x"},
      {{"--keep-going", "--one-file-system", "a"}, {"a"}, {}, "x"},
      // Going on is the default; the last of -k and --fail-fast wins.
      {{"--fail-fast", "a"}, {"a"}, {}, "F"},
      {{"--fail-fast", "-k", "a"}, {"a"}, {}, ""},
      {{"-k", "--fail-fast", "a"}, {"a"}, {}, "F"},
      {{"--no-time", "-rx", "a"}, {"a"}, {}, "xTr"},
      // One GLOB per --exclude; the next argument is a DIR again.
      {{"--exclude", "*.o", "a", "--exclude=build", "b"}, {"a", "b"}, {"*.o", "build"}, ""},
      // Globs in the parser's list syntax, or that look like options, stay whole.
      {{"--exclude", "[ab]*", "--exclude=[x,y]", "--exclude=-tmp", "a"},
       {"a"}, {"[ab]*", "[x,y]", "-tmp"}, ""},
      {{"--", "--exclude=x", "-k"}, {"--exclude=x", "-k"}, {}, ""},
  };
  for (const Case& c : cases) {
    CommandLine line = ParseCommandLine(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // ASSERT ends the test at the first row that is not a report and prints the parser's message,
    // which explains the failure better than the field mismatches that would follow.
    ASSERT_EQ(line.action, Action::kReport) << line.err;
    EXPECT_EQ(line.paths, c.paths);
    EXPECT_EQ(line.excludes, c.excludes);
    std::string flags;
    // F and T stand for fields that are on by default, so their letters appear when the field is
    // false.
    if (!line.keep_going) flags += 'F';
    if (line.one_file_system) flags += 'x';
    if (line.git) flags += 'g';
    if (line.total) flags += 't';
    if (line.by_file) flags += 'f';
    if (!line.show_time) flags += 'T';
    if (line.sort.reverse) flags += 'r';
    EXPECT_EQ(flags, c.flags);
  }
}

// Each value is tried against the enumerator it selects, with extension order and text as the
// defaults. --json counts as one more way to set the format, and the last setting wins:
// "--format=csv --json" gives JSON, "--json --format=text" gives text.
TEST(CommandLineTest, SortAndFormatValues) {
  struct Case {
    std::vector<std::string> args;
    SortKey sort;
    ReportFormat format;
  } cases[] = {
      {{"a"}, SortKey::kExtension, ReportFormat::kText},
      {{"--sort=lines", "a"}, SortKey::kLines, ReportFormat::kText},
      {{"--sort", "bytes", "--format", "csv", "a"}, SortKey::kBytes, ReportFormat::kCsv},
      {{"--sort=files", "--format=tsv", "a"}, SortKey::kFiles, ReportFormat::kTsv},
      {{"--sort=ext", "--format=markdown", "a"}, SortKey::kExtension, ReportFormat::kMarkdown},
      {{"--format=csv", "--json", "a"}, SortKey::kExtension, ReportFormat::kJson},
      {{"--json", "--format=text", "a"}, SortKey::kExtension, ReportFormat::kText},
  };
  for (const Case& c : cases) {
    CommandLine line = ParseCommandLine(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(line.action, Action::kReport) << line.err;
    EXPECT_EQ(line.sort.key, c.sort);
    EXPECT_EQ(line.format, c.format);
    // With "--sort bytes --format csv a", only "a" may remain: the separate values must not turn
    // into directories.
    EXPECT_EQ(line.paths, std::vector<std::string>{"a"});
  }
}

// Ties the help text to the option table, so that an option added to the table without a help
// entry fails here.
TEST(CommandLineTest, HelpListsEveryOptionOfTheTable) {
  const std::string& help = HelpText();
  for (const OptionSpec& option : OptionTable()) {
    EXPECT_NE(help.find("--" + std::string(option.long_name)), std::string::npos)
        << option.long_name;
    // A NUL short name marks an option that has just the long form. The others must show both in
    // the form "-x, --".
    if (option.short_name != '\0') {
      EXPECT_NE(help.find(std::string("-") + option.short_name + ", --"), std::string::npos);
    }
  }
  // Every exit status is listed.
  for (const char* status : {"\n 0  ", "\n 1  ", "\n 2  ", "\n 130  ", "\n 141  "}) {
    // The newline and blank in front pin the number to the start of a line, and the blanks after
    // it keep 1 from matching 130 or 141.
    EXPECT_NE(help.find(status), std::string::npos) << status;
  }
  // No help line is wider than a terminal of 80 columns.
  std::size_t start = 0;
  // Walks the text newline by newline; end - start is the line's length without its newline, and
  // the next line starts one past it.
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
}

// Covers the command lines that end the program at once: help and version with status 0, usage
// errors with status 2. An unknown letter in a cluster is reported alone, so "-kq" complains about
// "-q", and a shortened name such as "--jso" is not completed. With no directory, the message
// depends on the options: --json and --format are named, -k gets the general hint.
TEST(CommandLineTest, HelpVersionAndUsageErrors) {
  const std::string try_help = "Try 'zemb --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    // Just the beginning of the output, so the help can change further down without touching this
    // table; err is compared whole.
    std::string out_start;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, "Usage: zemb [OPTION]... DIR...\n  or:  zemb\n", ""},
      {{"a", "-h"}, 0, "Usage: zemb [OPTION]... DIR...\n", ""},
      {{"--version"}, 0, "zemb " ZEMB_VERSION "\n", ""},
      {{"--frobnicate", "a"}, 2, "", "zemb: unrecognized option '--frobnicate'\n" + try_help},
      {{"a", "-q"}, 2, "", "zemb: unrecognized option '-q'\n" + try_help},
      {{"--json=0", "a"}, 2, "", "zemb: option '--json' doesn't allow an argument\n" + try_help},
      {{"--total=yes", "a"}, 2, "", "zemb: option '--total' doesn't allow an argument\n" + try_help},
      {{"a", "--exclude"}, 2, "", "zemb: option '--exclude' requires an argument\n" + try_help},
      {{"a", "--sort"}, 2, "", "zemb: option '--sort' requires an argument\n" + try_help},
      {{"--sort=size", "a"}, 2, "",
       "zemb: invalid argument 'size' for '--sort' (one of: ext, files, lines, bytes)\n" + try_help},
      {{"--format=xml", "a"}, 2, "",
       "zemb: invalid argument 'xml' for '--format' (one of: text, json, csv, tsv, markdown)\n" +
           try_help},
      {{"--format=csv"}, 2, "", "zemb: --format needs at least one DIR\n" + try_help},
      {{"-kq", "a"}, 2, "", "zemb: unrecognized option '-q'\n" + try_help},
      {{"--jso", "a"}, 2, "", "zemb: unrecognized option '--jso'\n" + try_help},
      {{"-k"}, 2, "",
       "zemb: no DIR given (run zemb without arguments to be asked)\n" + try_help},
      {{"--json"}, 2, "", "zemb: --json needs at least one DIR\n" + try_help},
      {{"--"}, 2, "",
       "zemb: no DIR given (run zemb without arguments to be asked)\n" + try_help},
  };
  for (const Case& c : cases) {
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, Action::kExit) << c.args[0];
    EXPECT_EQ(line.exit_status, c.exit_status) << c.args[0];
    EXPECT_EQ(line.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
    // Needed because an empty out_start matches any output: the error rows must print nothing to
    // out.
    EXPECT_EQ(line.out.empty(), c.out_start.empty()) << c.args[0];
    EXPECT_EQ(line.err, c.err) << c.args[0];
  }
  // The version is one line, as GNU tools begin theirs.
  EXPECT_EQ(ParseCommandLine({"--version"}).out, "zemb " ZEMB_VERSION "\n");
}

// The source-tree options: the way back from the defaults, links, lists.
TEST(CommandLineTest, SourceTreeOptions) {
  struct Case {
    std::vector<std::string> args;
    // Here too the letters follow the order of the checks in the loop. -a turns on both i and b,
    // and of -P and -L the last one wins, so "-P -L" leaves no letter.
    std::string flags;  // i b P u for --no-ignore --binary -P --unique
    // 0 means that no number was given; the option itself refuses 0, as the table of errors below
    // shows.
    int threads;
    // The list is split at commas and each part brought to the form ".ext": "c" gains a dot, ".h"
    // stays, "*.cc" loses its star, and the empty part after the last comma stays empty. A second
    // --include-ext adds to the first, and "[x]" is taken literally.
    std::vector<std::string> include_exts;
  } cases[] = {
      {{"a"}, "", 0, {}},
      {{"-a", "a"}, "ib", 0, {}},
      {{"--all", "--no-ignore", "a"}, "ib", 0, {}},
      {{"--binary", "-P", "a"}, "bP", 0, {}},
      {{"-P", "-L", "a"}, "", 0, {}},
      {{"-L", "--no-follow", "--unique", "a"}, "Pu", 0, {}},
      {{"-j", "3", "a"}, "", 3, {}},
      {{"--threads=12", "a"}, "", 12, {}},
      {{"--include-ext=c,.h,*.cc,", "--include-ext", "[x]", "a"}, "", 0,
       {".c", ".h", ".cc", "", ".[x]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine line = ParseCommandLine(c.args);
    ASSERT_EQ(line.action, Action::kReport) << line.err;
    EXPECT_EQ(line.paths, std::vector<std::string>{"a"});
    std::string flags;
    if (line.no_ignore) flags += 'i';
    if (line.binary) flags += 'b';
    if (line.no_follow) flags += 'P';
    if (line.unique) flags += 'u';
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(line.threads, c.threads);
    EXPECT_EQ(line.include_exts, c.include_exts);
  }
  const std::string try_help = "Try 'zemb --help' for more information.\n";
  struct Bad {
    std::vector<std::string> args;
    // Holds the message without the closing hint, which the loop appends for all rows.
    std::string err;
  } bad[] = {
      {{"-j", "0", "a"}, "zemb: option '--threads' (-j) takes a number from 1 to 4096\n"},
      {{"a", "--threads"}, "zemb: option '--threads' requires an argument\n"},
      {{"a", "--exclude-dir"}, "zemb: option '--exclude-dir' requires an argument\n"},
      {{"--files0-from=list", "a"},
       "zemb: extra operand 'a'\nfile operands cannot be combined with --files0-from\n"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, Action::kExit);
    EXPECT_EQ(line.exit_status, 2);
    EXPECT_EQ(line.err, c.err + try_help);
  }
  // The list alone is enough operands.
  CommandLine listed = ParseCommandLine({"--json", "--files0-from", "-"});
  EXPECT_EQ(listed.action, Action::kReport);
  // --json without a directory is a usage error, so this also shows that the list stands in for
  // one.
  EXPECT_EQ(listed.format, ReportFormat::kJson);
  EXPECT_TRUE(listed.has_files0_from);
  // The parser keeps "-" as plain text, and has_files0_from tells separately that the option was
  // given.
  EXPECT_EQ(listed.files0_from, "-");
}

}  // namespace
}  // namespace zemb
