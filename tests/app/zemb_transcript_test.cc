// Whole transcripts of the zemb program: scripted standard input, a tree
// built by the test, standard output compared byte for byte.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/temp_tree.h"

extern char** environ;

namespace zemb {
namespace {

using testing::ReadFileOrEmpty;
using testing::ScopedTempTree;

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_code = -1;
};

// Runs zemb in |cwd| with |input| as standard input.
ProgramRun RunZemb(const ScopedTempTree& tree, const std::string& input,
            const std::string& cwd) {
  tree.File(".io/in", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, tree.Path(".io/in").c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, tree.Path(".io/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, tree.Path(".io/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  char* argv[] = {const_cast<char*>(ZEMB_BINARY), nullptr};
  pid_t pid;
  ProgramRun run;
  EXPECT_EQ(posix_spawn(&pid, ZEMB_BINARY, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFileOrEmpty(tree.Path(".io/out"));
  run.err = ReadFileOrEmpty(tree.Path(".io/err"));
  return run;
}

std::string MaskTimes(const std::string& text) {
  static const std::regex time_line("Time consumed -?[0-9.e+-]+ seconds");
  return std::regex_replace(text, time_line, "Time consumed X seconds");
}

const std::string kHead =
    "Path Example : /struct/numbers/files/abc\n"
    "Enter the directory path seperated by comma(,):";
const std::string kBanner =
    "**********************************COMPLETED*************************************\n";

// The fixture tree of most transcripts: "proj" under the tree's root.
//   proj/main.py     4 lines, 33 bytes      proj/README      1 line
//   proj/lib/a.py    1 line                 proj/lib/b.TXT   lone CRs
//   proj/.git/x.txt  counted like the rest  proj/fifo        skipped
void BuildProject(const ScopedTempTree& tree) {
  tree.File("proj/main.py", "import os\nprint os.sep\nexit(0)\n  ");
  tree.File("proj/README", "no newline at the end");
  tree.File("proj/lib/a.py", "pass\n");
  tree.File("proj/lib/b.TXT", "a\rb\rc\r");
  tree.File("proj/.git/x.txt", "\n\n");
  tree.Fifo("proj/fifo");
}

TEST(ZembTranscriptTest, OnePathAMissingOneAndTheBanner) {
  ScopedTempTree tree;
  BuildProject(tree);
  ProgramRun run = RunZemb(tree, "proj,nope\n\n", tree.root());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(MaskTimes(run.out),
            kHead +
                "\n"
                "Path      :  proj\n"
                "Directory :  proj\n"
                "================================================================================\n"
                "S No.    Extension            No.of files         No.of lines        File size  \n"
                "================================================================================\n"
                "  1       *                           1                 1            21.0 bytes \n"
                "--------------------------------------------------------------------------------\n"
                "  2       *.TXT                       1                 1            6.0 bytes  \n"
                "--------------------------------------------------------------------------------\n"
                "  3       *.py                        2                 5            38.0 bytes \n"
                "--------------------------------------------------------------------------------\n"
                "  4       *.txt                       1                 2            2.0 bytes  \n"
                "--------------------------------------------------------------------------------\n"
                "================================================================================\n"
                "          Total                       5                 9            67.0 bytes \n"
                "================================================================================\n"
                "Time consumed X seconds\n"
                "################################################################################\n"
                "Given path  nope does not exist\n" +
                kBanner);
}

TEST(ZembTranscriptTest, SamePathTwiceGivesTwoEqualReports) {
  ScopedTempTree tree;
  BuildProject(tree);
  ProgramRun run = RunZemb(tree, "proj,proj/\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0);
  std::string out = MaskTimes(run.out);
  std::size_t first = out.find("\nPath      :  proj\n");
  std::size_t second = out.find("\nPath      :  proj/\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  std::string a = out.substr(out.find("=====", first), second - out.find("=====", first));
  std::string b = out.substr(out.find("=====", second));
  b = b.substr(0, b.size() - kBanner.size());
  EXPECT_EQ(a, b);
  EXPECT_NE(out.find("Directory :  \n"), std::string::npos);  // "proj/"
}

TEST(ZembTranscriptTest, FailuresStopWithOneLineOnStandardError) {
  ScopedTempTree tree;
  BuildProject(tree);
  tree.File("plain.txt", "x\n");
  struct Case {
    std::string input;
    std::string out;
    std::string err;
  } cases[] = {
      {"", kHead, "EOFError: EOF when reading a line\n"},
      {"nope", kHead + "Given path  nope does not exist\n" + kBanner,
       "EOFError: EOF when reading a line\n"},
      {"plain.txt,proj\n\n", kHead,
       "OSError: [Errno 20] Not a directory: 'plain.txt'\n"},
      {"fifo-less,proj/main.py\n",
       kHead + "Given path  fifo-less does not exist\n",
       "OSError: [Errno 20] Not a directory: 'proj/main.py'\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunZemb(tree, c.input, tree.root());
    EXPECT_EQ(run.exit_code, 1) << c.input;
    EXPECT_EQ(run.out, c.out) << c.input;
    EXPECT_EQ(run.err, c.err) << c.input;
  }
}

TEST(ZembTranscriptTest, LinkCycleIsCountedOnce) {
  ScopedTempTree tree;
  tree.File("t/a.c", "1\n2\n");
  tree.File("t/sub/b.c", "1\n");
  tree.Symlink("t/sub/back", "..");
  tree.Symlink("t/sub/self", ".");
  ProgramRun run = RunZemb(tree, "t\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("  1       *.c                         2                 3            6.0 bytes  \n"),
            std::string::npos)
      << run.out;
}

TEST(ZembTranscriptTest, BlanksAroundPiecesBelongToThePath) {
  ScopedTempTree tree;
  tree.File(" spaced /f", "\n");
  ProgramRun run = RunZemb(tree, " spaced , spaced /\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Path      :   spaced \nDirectory :   spaced \n"),
            std::string::npos);
  EXPECT_NE(run.out.find("Path      :   spaced /\nDirectory :  \n"),
            std::string::npos);
}

TEST(ZembTranscriptTest, FileLargerThanFourGibCountsRight) {
  ScopedTempTree tree;
  // Sparse: 4 GiB of NUL bytes that take no disk, then two lines.
  tree.File("big/huge.bin", "");
  const std::int64_t hole = 4LL << 30;
  ASSERT_EQ(::truncate(tree.Path("big/huge.bin").c_str(), hole), 0);
  int fd = ::open(tree.Path("big/huge.bin").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\nend", 4), 4);
  ::close(fd);
  ProgramRun run = RunZemb(tree, "big\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("  1       *.bin                       1                 2            4.0 GB     \n"),
            std::string::npos)
      << run.out;
}

TEST(ZembTranscriptTest, InterruptAtThePromptEndsWithKeyboardInterrupt) {
  ScopedTempTree tree;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addopen(&actions, 1, tree.Path("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, tree.Path("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(ZEMB_BINARY), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, ZEMB_BINARY, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  // Wait until the prompt is out, so the program is blocked reading.
  for (int i = 0; i < 500 && ReadFileOrEmpty(tree.Path("out")).empty(); ++i) {
    ::usleep(10000);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(input[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileOrEmpty(tree.Path("out")), kHead);
  EXPECT_EQ(ReadFileOrEmpty(tree.Path("err")), "KeyboardInterrupt\n");
}

}  // namespace
}  // namespace zemb
