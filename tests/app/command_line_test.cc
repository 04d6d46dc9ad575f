#include "app/command_line.h"

#include "gtest/gtest.h"

namespace zemb {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, ActionsAndDirectoriesTakenWhole) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::vector<std::string> paths;
  } cases[] = {
      {{}, Action::kDialogue, {}},
      {{"a"}, Action::kReport, {"a"}},
      {{"--json", "a", "b"}, Action::kJson, {"a", "b"}},
      {{"a", "--json", "b"}, Action::kJson, {"a", "b"}},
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
    EXPECT_EQ(line.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.paths, c.paths);
    EXPECT_EQ(line.out + line.err, "");
  }
}

TEST(CommandLineTest, OptionsAndTheirGlobs) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    std::string flags;  // k x g t f for the five switches that are on
  } cases[] = {
      {{"a"}, {"a"}, {}, ""},
      {{"-k", "--git", "a", "--total", "--by-file", "-x"}, {"a"}, {}, "kxgtf"},
      {{"-kx", "a"}, {"a"}, {}, "kx"},
      {{"--keep-going", "--one-file-system", "a"}, {"a"}, {}, "kx"},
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
    ASSERT_EQ(line.action, Action::kReport) << line.err;
    EXPECT_EQ(line.paths, c.paths);
    EXPECT_EQ(line.excludes, c.excludes);
    std::string flags;
    if (line.keep_going) flags += 'k';
    if (line.one_file_system) flags += 'x';
    if (line.git) flags += 'g';
    if (line.total) flags += 't';
    if (line.by_file) flags += 'f';
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(CommandLineTest, HelpVersionAndUsageErrors) {
  const std::string try_help = "Try 'zemb --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    int exit_status;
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
    std::string flags;  // i b P u for --no-ignore --binary -P --unique
    int threads;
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
    std::string err;
  } bad[] = {
      {{"-j", "0", "a"}, "zemb: option '--threads' (-j) takes a number from 1 to 4096\n"},
      {{"a", "--threads"}, "zemb: option '--threads' (-j) takes a number from 1 to 4096\n"},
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
  EXPECT_EQ(listed.action, Action::kJson);
  EXPECT_TRUE(listed.has_files0_from);
  EXPECT_EQ(listed.files0_from, "-");
}

}  // namespace
}  // namespace zemb
