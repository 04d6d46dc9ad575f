// Whole transcripts of the zemb program: scripted standard input, a tree
// built by the test, standard output compared byte for byte.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::ProgramRun;
using testing::ReadFileOrEmpty;
using testing::ScopedTempTree;
using testing::MaskTimes;

// The dialogue: zemb without arguments, |input| typed.
ProgramRun RunZemb(const ScopedTempTree& tree, const std::string& input,
                   const std::string& cwd) {
  return testing::RunZemb(tree, {}, input, cwd);
}

using testing::BuildProject;
using testing::kBanner;
// With empty input this is the whole standard output, so it ends where zemb starts to read its
// first line.
const std::string& kHead = testing::kDialogueHead;

// A path that does not exist is no failure here: it gets a line on standard output in its turn,
// and the exit code stays 0.
TEST(ZembTranscriptTest, OnePathAMissingOneAndTheBanner) {
  ScopedTempTree tree;
  BuildProject(tree);
  // The first newline ends the list of paths, the second answers the wait after the banner.
  // Without the second, the run would end with EOFError and exit code 1.
  ProgramRun run = RunZemb(tree, "proj,nope\n\n", tree.root());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // The total row must be the sum of the rows above it: 1 + 1 + 2 + 1 = 5 files, 1 + 1 + 5 + 2 = 9
  // lines, 21 + 6 + 38 + 2 = 67 bytes. The rows stand in byte order, so *.TXT comes before *.py
  // and is kept apart from *.txt.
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

// The headings differ ("proj" and "proj/"), so only the parts from the first "=====" rule on are
// compared. Times are masked first because two walks need not take equally long.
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
  // The first table stops at the newline that opens the second heading, so nothing of that heading
  // gets into the comparison.
  std::string a = out.substr(out.find("=====", first), second - out.find("=====", first));
  std::string b = out.substr(out.find("=====", second));
  // The second report runs to the end of the output, where the banner follows it. The banner has
  // to go before the two can be equal.
  b = b.substr(0, b.size() - kBanner.size());
  EXPECT_EQ(a, b);
  // The directory shown is what follows the last slash, which is nothing for "proj/".
  EXPECT_NE(out.find("Directory :  \n"), std::string::npos);  // "proj/"
}

// Each case ends with exit code 1, but standard output keeps what was written before the failure.
// "nope" without a newline is still taken as a path, and only the wait after the banner meets the
// end of input. A plain file stops the run at once: "plain.txt,proj" gives neither a report on
// proj nor a banner.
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
    // Compared without MaskTimes, since no case gets as far as a finished report with its time
    // line.
    EXPECT_EQ(run.out, c.out) << c.input;
    EXPECT_EQ(run.err, c.err) << c.input;
  }
}

// Following back leads from t/sub to t again, and following self leads to t/sub itself. A walk
// that entered either folder a second time would count a.c or b.c twice.
TEST(ZembTranscriptTest, LinkCycleIsCountedOnce) {
  ScopedTempTree tree;
  tree.File("t/a.c", "1\n2\n");
  tree.File("t/sub/b.c", "1\n");
  // A link's target is resolved from the folder that holds the link, so ".." means t here.
  tree.Symlink("t/sub/back", "..");
  tree.Symlink("t/sub/self", ".");
  ProgramRun run = RunZemb(tree, "t\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0);
  // a.c gives 2 lines and 4 bytes, b.c gives 1 line and 2 bytes: 2 files, 3 lines, 6 bytes.
  EXPECT_NE(run.out.find("  1       *.c                         2                 3            6.0 bytes  \n"),
            std::string::npos)
      << run.out;
}

TEST(ZembTranscriptTest, BlanksAroundPiecesBelongToThePath) {
  ScopedTempTree tree;
  tree.File(" spaced /f", "\n");
  // Split at the comma, this gives " spaced " and " spaced /". If the blanks were trimmed, neither
  // would name the folder made above.
  ProgramRun run = RunZemb(tree, " spaced , spaced /\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0);
  // Of the three blanks after the colon, two belong to the label and one to the folder's name.
  EXPECT_NE(run.out.find("Path      :   spaced \nDirectory :   spaced \n"),
            std::string::npos);
  EXPECT_NE(run.out.find("Path      :   spaced /\nDirectory :  \n"),
            std::string::npos);
}

TEST(ZembTranscriptTest, FileLargerThanFourGibCountsRight) {
  ScopedTempTree tree;
  // Sparse: 4 GiB of NUL bytes that take no disk, then two lines.
  tree.File("big/huge.bin", "");
  // The LL makes the shift a 64-bit one; 4 << 30 does not fit in a 32-bit int.
  const std::int64_t hole = 4LL << 30;
  ASSERT_EQ(::truncate(tree.Path("big/huge.bin").c_str(), hole), 0);
  // O_APPEND puts the write behind the hole. Without it the four bytes would replace the first
  // NULs, and the size would stay at exactly 4 GiB.
  int fd = ::open(tree.Path("big/huge.bin").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  // The NULs up to the "\n" are the first line, and "end" without a newline is the second. The
  // size becomes 4294967300 bytes, which a 32-bit count would cut down to 4.
  ASSERT_EQ(::write(fd, "\nend", 4), 4);
  ::close(fd);
  ProgramRun run = RunZemb(tree, "big\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress line: standard error is a file
  EXPECT_NE(run.out.find("  1       *.bin                       1                 2            4.0 GB     \n"),
            std::string::npos)
      << run.out;
}

// Ctrl-C while zemb waits for input: at the prompt, and at the final wait
// after a count (when the counting workers exist and must not swallow it).
TEST(ZembTranscriptTest, InterruptWhileWaitingEndsWithKeyboardInterrupt) {
  ScopedTempTree tree;
  tree.File("t/a.c", "\n");
  struct Case {
    std::string typed;   // written to the still open input
    std::string wait_for;  // the end of the output once it blocks
  } cases[] = {{"", kHead}, {"t\n", kBanner}};
  for (const Case& c : cases) {
    int input[2];
    // The write end stays open until zemb has ended. Closed earlier, it would let the read meet
    // the end of input, and the error would be EOFError.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // O_TRUNC empties the file before zemb starts, so blocked() cannot match output left by the
    // previous case.
    int out = ::open(tree.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(tree.Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = testing::StartZemb({}, tree.root(), input[0], out, err);
    ::close(out);
    ::close(err);
    ::close(input[0]);
    ASSERT_EQ(::write(input[1], c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    // Wait until the output ends where the program blocks reading.
    auto blocked = [&] {
      std::string text = ReadFileOrEmpty(tree.Path("out"));
      // The size is tested first because on a shorter text the subtraction would wrap around and
      // compare() would throw.
      return text.size() >= c.wait_for.size() &&
             text.compare(text.size() - c.wait_for.size(), c.wait_for.size(),
                          c.wait_for) == 0;
    };
    // The prompt is out just before the program waits for input; a Ctrl-C
    // that comes before the wait ends it all the same. The limit only
    // catches a program that never prompts.
    for (int i = 0; i < 12000 && !blocked(); ++i) ::usleep(10000);
    ::kill(pid, SIGINT);
    int exit_code = testing::WaitForExit(pid);
    ::close(input[1]);
    // The dialogue ends with 1, whereas an interrupted walk over path arguments gives 128 +
    // SIGINT.
    EXPECT_EQ(exit_code, 1) << c.typed;
    // Checked again after the exit: it fails if the loop ran out of time, or if the interrupt
    // added text to standard output.
    EXPECT_TRUE(blocked()) << c.typed;
    EXPECT_EQ(ReadFileOrEmpty(tree.Path("err")), "KeyboardInterrupt\n");
  }
}

}  // namespace
}  // namespace zemb
