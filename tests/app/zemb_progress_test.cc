// The progress line of zemb, on a real pseudo-terminal, and its absence
// when standard error is no terminal.
//
// The walk is kept going by a file that grows, through ftruncate (a hole,
// so it takes no disk), far faster than it can be read. The test stops the
// growth once it has what it waits for and then cuts the file to 1 KiB, so
// the read ends at once: how long the walk takes does not depend on the
// speed of the machine, and the report shows 1 file of 1 line, 1.0 KB.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/app/zemb_process.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::MaskTimes;
using testing::ReadFileOrEmpty;
using testing::ScopedTempTree;

constexpr int kColumns = 40;
constexpr off_t kFinalSize = 1024;

// The size the report gives depends on when the walk took the status of
// the growing file: before it was cut or after. Everything else is exact.
std::string MaskSizes(const std::string& text) {
  static const std::regex size_text("[0-9]+\\.[0-9] (bytes|KB|MB|GB|TB) *\n");
  return std::regex_replace(text, size_text, "SIZE\n");
}

const std::string kBigReport =
    "\n"
    "Path      :  big\n"
    "Directory :  big\n"
    "================================================================================\n"
    "S No.    Extension            No.of files         No.of lines        File size  \n"
    "================================================================================\n"
    "  1       *.bin                       1                 1            SIZE\n"
    "--------------------------------------------------------------------------------\n"
    "================================================================================\n"
    "          Total                       1                 1            SIZE\n"
    "================================================================================\n"
    "Time consumed X seconds\n"
    "################################################################################\n"
    "**********************************COMPLETED*************************************\n";

// A file that keeps growing while |keep_growing| says so, then shrinks.
class GrowingFile {
 public:
  // Starts at 1 GiB: an empty file could be counted, and done with,
  // before the first Grow().
  explicit GrowingFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0);
    Grow();
  }
  ~GrowingFile() { ::close(fd_); }
  // 1 GiB more, which no read keeps up with between two calls.
  void Grow() {
    size_ += off_t{1} << 30;
    EXPECT_EQ(::ftruncate(fd_, size_), 0);
  }
  void Cut() { EXPECT_EQ(::ftruncate(fd_, kFinalSize), 0); }

 private:
  int fd_;
  off_t size_ = 0;
};

struct PtyRun {
  std::string out;       // standard output, a file
  std::string terminal;  // all that reached the terminal on standard error
  int exit_code = -1;
};

// Runs zemb with |args| in |tree| (which holds big/growing.bin), standard
// error (and standard output too when |stdout_too|) on a pseudo-terminal
// |kColumns| wide. The file grows until the
// terminal has shown a progress line; then |then| runs with the child's pid
// (it may cut the file or interrupt the child), and the test reads the
// terminal until the child has closed it.
PtyRun RunOnTerminal(const ScopedTempTree& tree, const std::vector<std::string>& args,
                     bool stdout_too,
                     const std::function<void(pid_t, GrowingFile&)>& then) {
  PtyRun run;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  struct winsize size = {};
  size.ws_col = kColumns;
  size.ws_row = 24;
  EXPECT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave, 0);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(tree.Path(".io-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644);

  GrowingFile file(tree.Path("big/growing.bin"));
  pid_t pid = testing::StartZemb(args, tree.root(), in, stdout_too ? slave : out, slave);
  ::close(in);
  ::close(out);
  ::close(slave);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen = false;
  bool open = true;
  while (open) {
    if (!seen) file.Grow();
    struct pollfd ready = {master, POLLIN, 0};
    if (::poll(&ready, 1, 5) > 0) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) {
        open = false;  // EIO: the child's side is closed
      } else {
        run.terminal.append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (!seen && run.terminal.find("\rzemb: ") != std::string::npos) {
      seen = true;
      then(pid, file);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no progress line within 60 s: " << run.terminal;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  run.exit_code = testing::WaitForExit(pid);
  ::close(master);
  run.out = ReadFileOrEmpty(tree.Path(".io-out"));
  return run;
}

// Each drawn line: from a "\r" to the "\x1b[K" that ends it.
std::vector<std::string> DrawnLines(const std::string& terminal) {
  std::vector<std::string> lines;
  for (std::size_t at = terminal.find("\rzemb: "); at != std::string::npos;
       at = terminal.find("\rzemb: ", at + 1)) {
    std::size_t end = terminal.find("\x1b[K", at);
    lines.push_back(terminal.substr(at + 1, end == std::string::npos ? end : end - at - 1));
  }
  return lines;
}

TEST(ZembProgressTest, TerminalSeesTheLineAndStandardOutputStaysExact) {
  // "\r\n" is the terminal's own line end for a "\n".
  struct Case {
    std::vector<std::string> args;
    bool interrupt;
    bool stdout_too;
    int exit_code;
    std::string terminal_tail;
  } cases[] = {
      {{"big"}, false, false, 0, "\r\x1b[K"},
      {{"--json", "big"}, false, false, 0, "\r\x1b[K"},
      // The line is gone before the error line is written.
      {{"big"}, true, false, 1, "\r\x1b[KKeyboardInterrupt\r\n"},
      // On a shared terminal the line is gone before the first report,
      // which is out before the second walk starts.
      {{"big", "big"}, false, true, 0, "COMPLETED*************************************\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + std::to_string(c.args.size()) +
                 (c.interrupt ? " interrupted" : ""));
    ScopedTempTree tree;
    tree.Dir("big");
    PtyRun run = RunOnTerminal(tree, c.args, c.stdout_too, [&](pid_t pid, GrowingFile& file) {
      if (c.interrupt) {
        ::kill(pid, SIGINT);
      } else {
        file.Cut();
      }
    });
    EXPECT_EQ(run.exit_code, c.exit_code) << run.terminal;
    ASSERT_GE(run.terminal.size(), c.terminal_tail.size());
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - c.terminal_tail.size()),
              c.terminal_tail);
    std::vector<std::string> lines = DrawnLines(run.terminal);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("zemb: 0 files, 0.0 bytes after ", 0), 0u)
        << lines[0];
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), std::size_t{kColumns - 1}) << line;  // never wraps
    }
    if (c.stdout_too) {
      std::size_t report = run.terminal.find("\r\x1b[K\r\nPath      :  big\r\n");
      EXPECT_NE(report, std::string::npos) << run.terminal;
      EXPECT_EQ(run.terminal.find("\rzemb: ", report), std::string::npos);
      EXPECT_NE(run.terminal.find("Path      :  big", report + 20), std::string::npos);
    } else if (c.interrupt) {
      EXPECT_EQ(run.out, "");
    } else if (c.args[0] == "--json") {
      nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << run.out;
      EXPECT_EQ(doc["paths"][0]["total"],
                nlohmann::json({{"files", 1}, {"lines", 1}, {"bytes", kFinalSize}}));
    } else {
      EXPECT_EQ(MaskSizes(MaskTimes(run.out)), kBigReport);
    }
  }
}

TEST(ZembProgressTest, NoTerminalNoProgress) {
  ScopedTempTree tree;
  tree.Dir("big");
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(tree.Path(".io-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644);
  int err = ::open(tree.Path(".io-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644);
  GrowingFile file(tree.Path("big/growing.bin"));
  pid_t pid = testing::StartZemb({"big"}, tree.root(), in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
  // Three times the delay after which a terminal would show the line.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    file.Grow();
    ::usleep(5000);
  }
  file.Cut();
  EXPECT_EQ(testing::WaitForExit(pid), 0);
  EXPECT_EQ(ReadFileOrEmpty(tree.Path(".io-err")), "");
  EXPECT_EQ(MaskSizes(MaskTimes(ReadFileOrEmpty(tree.Path(".io-out")))),
            kBigReport);
}

}  // namespace
}  // namespace zemb
