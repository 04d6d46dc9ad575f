// The progress line of zemb, on a real pseudo-terminal, and its absence
// when standard error is no terminal.
//
// The walk is held open by a preloaded library that makes every read of a
// file named *.gated give zeros until the test creates its release file;
// then the read goes on with the file's real content (one line, 1 KiB).
// So a walk lasts exactly until the test has seen what it waits for, on a
// machine of any speed and under any load, and the report is exact.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <nlohmann/json.hpp>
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
constexpr std::int64_t kFileSize = 1024;

const std::string kBigReport =
    "\n"
    "Path      :  big\n"
    "Directory :  big\n"
    "================================================================================\n"
    "S No.    Extension            No.of files         No.of lines        File size  \n"
    "================================================================================\n"
    "  1       *.gated                     1                 1            1.0 KB     \n"
    "--------------------------------------------------------------------------------\n"
    "================================================================================\n"
    "          Total                       1                 1            1.0 KB     \n"
    "================================================================================\n"
    "Time consumed X seconds\n"
    "################################################################################\n"
    "**********************************COMPLETED*************************************\n";

// |dir|/NAME.gated: one line of 1 KiB, held back until Release(NAME).
void GatedFile(const ScopedTempTree& tree, const std::string& dir,
               const std::string& name) {
  tree.File(dir + "/" + name + ".gated", std::string(kFileSize - 1, 'a') + "\n");
}

// What zemb needs in its environment to have its reads of *.gated held.
std::vector<std::string> GateEnvironment(const ScopedTempTree& tree) {
  return {std::string("LD_PRELOAD=") + ZEMB_FAULT_SHIM, "ZEMB_ENDLESS=.gated",
          "ZEMB_ENDLESS_RELEASE=" + tree.Path(".release")};
}

void Release(const ScopedTempTree& tree, const std::string& name) {
  tree.File(".release." + name + ".gated", "");
}

struct PtyRun {
  std::string out;       // standard output, a file
  std::string terminal;  // all that reached the terminal on standard error
  int exit_code = -1;
};

// One thing the test does once the terminal shows what it waits for.
struct Step {
  std::function<bool(const std::string& terminal)> seen;
  std::function<void(pid_t, int master)> act;  // |master|: the terminal's side
};

// How often "\rzemb: " has been drawn in |terminal| from |from| on.
std::size_t LinesDrawn(const std::string& terminal, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t at = terminal.find("\rzemb: ", from); at != std::string::npos;
       at = terminal.find("\rzemb: ", at + 1)) {
    ++n;
  }
  return n;
}

// Runs zemb with |args| in |tree|, its reads of *.gated held, standard
// error (and standard output too when |stdout_too|) on a pseudo-terminal
// |kColumns| wide, takes |steps| in order as the terminal shows what each
// waits for, and reads the terminal until the child has closed it. The
// deadline only catches a hang: nothing here waits on the clock. |env| is
// added to zemb's environment.
PtyRun RunOnTerminal(const ScopedTempTree& tree,
                     const std::vector<std::string>& args, bool stdout_too,
                     const std::vector<Step>& steps,
                     const std::vector<std::string>& env = {}) {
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

  std::vector<std::string> environment = GateEnvironment(tree);
  environment.insert(environment.end(), env.begin(), env.end());
  pid_t pid = testing::StartZemb(args, tree.root(), in,
                                 stdout_too ? slave : out, slave, environment);
  ::close(in);
  ::close(out);
  ::close(slave);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::size_t step = 0;
  for (;;) {
    struct pollfd ready = {master, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO: the child's side is closed
      run.terminal.append(buffer, static_cast<std::size_t>(n));
    }
    while (step < steps.size() && steps[step].seen(run.terminal)) {
      steps[step++].act(pid, master);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "hung at step " << step << ": " << run.terminal;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  run.exit_code = testing::WaitForExit(pid);
  ::close(master);
  EXPECT_EQ(step, steps.size()) << run.terminal;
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

bool ShowsALine(const std::string& terminal) { return LinesDrawn(terminal) > 0; }

// A drawn line: counts made of whole words, maybe a folder.
const std::regex kWholeWords(
    "zemb: [0-9]+ files?, [0-9.]+ (bytes|KB|MB|GB|TB)( after [0-9]+ s)?( in .+)?");

// A line that shows bytes of the file still being read, in its folder.
bool ShowsBigFileBytes(const std::string& terminal) {
  static const std::regex reading("zemb: 0 files, [0-9.]+ (KB|MB|GB|TB)( after [0-9]+ s)? in big");
  for (const std::string& line : DrawnLines(terminal)) {
    if (std::regex_match(line, reading)) return true;
  }
  return false;
}

TEST(ZembProgressTest, TerminalSeesTheLineAndStandardOutputStaysExact) {
  // "\r\n" is the terminal's own line end for a "\n".
  struct Case {
    std::vector<std::string> args;
    bool interrupt;
    int exit_code;
    std::string terminal_tail;
  } cases[] = {
      {{"big"}, false, 0, "\r\x1b[K"},
      {{"--json", "big"}, false, 0, "\r\x1b[K"},
      // The line is gone before the error line is written; then zemb ends
      // as the interrupt would have ended it (130 in the shell).
      {{"big"}, true, 128 + SIGINT, "\r\x1b[Kzemb: KeyboardInterrupt\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.interrupt ? " interrupted" : ""));
    ScopedTempTree tree;
    GatedFile(tree, "big", "one");
    // The file is read on and on until released: the line shows its bytes
    // so far and its folder while it is read, not 0.0 bytes till it ends.
    PtyRun run = RunOnTerminal(
        tree, c.args, false,
        {{ShowsBigFileBytes, [&](pid_t pid, int master) {
            // Not released when interrupted: only Ctrl-C can end that walk.
            // Ctrl-C typed at the terminal, which echoes "^C" behind the
            // line (zemb is no foreground process there, so the signal
            // comes from the test).
            if (c.interrupt) {
              EXPECT_EQ(::write(master, "\x03", 1), 1);
              ::kill(pid, SIGINT);
            } else {
              Release(tree, "one");
            }
          }}});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.terminal;
    ASSERT_GE(run.terminal.size(), c.terminal_tail.size());
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - c.terminal_tail.size()),
              c.terminal_tail);
    std::vector<std::string> lines = DrawnLines(run.terminal);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("zemb: 0 files, ", 0), 0u) << lines[0];
    for (const std::string& line : lines) {
      // Never wraps, not even with the terminal's "^C" behind it; no word
      // is cut, and "after 0 s" is never shown.
      EXPECT_LE(line.size(), std::size_t{kColumns - 3}) << line;
      EXPECT_TRUE(std::regex_match(line, kWholeWords)) << line;
      EXPECT_EQ(line.find("after 0 s"), std::string::npos) << line;
    }
    if (c.interrupt) {
      // The echo stands behind the last line drawn, on that line (the
      // line leaves room for it), and the erase after it clears both.
      const std::size_t echo = run.terminal.rfind("^C");
      ASSERT_NE(echo, std::string::npos) << run.terminal;
      EXPECT_NE(run.terminal.find("\r\x1b[Kzemb: KeyboardInterrupt\r\n", echo),
                std::string::npos)
          << run.terminal;
      EXPECT_EQ(run.out, "");
    } else if (c.args[0] == "--json") {
      nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << run.out;
      EXPECT_EQ(doc["paths"][0]["total"],
                nlohmann::json({{"files", 1}, {"lines", 1}, {"bytes", kFileSize}}));
    } else {
      EXPECT_EQ(MaskTimes(run.out), kBigReport);
    }
  }
}

TEST(ZembProgressTest, SharedTerminalGetsEachReportWholeBetweenTheLines) {
  // Standard output on the same terminal: the line of the first walk is
  // erased before its report, and that report is out before the second
  // walk draws its own line.
  ScopedTempTree tree;
  GatedFile(tree, "big", "one");
  GatedFile(tree, "big2", "two");
  const std::string first_report = "\r\x1b[K\r\nPath      :  big\r\n";
  const std::string rule_end = "#####\r\n";
  PtyRun run = RunOnTerminal(
      tree, {"big", "big2"}, true,
      {{ShowsALine, [&](pid_t, int) { Release(tree, "one"); }},
       {[&](const std::string& terminal) {
          std::size_t report = terminal.find(first_report);
          return report != std::string::npos && LinesDrawn(terminal, report) > 0;
        },
        [&](pid_t, int) { Release(tree, "two"); }}});
  EXPECT_EQ(run.exit_code, 0) << run.terminal;
  std::size_t report = run.terminal.find(first_report);
  ASSERT_NE(report, std::string::npos) << run.terminal;
  std::size_t report_end = run.terminal.find(rule_end, report);
  ASSERT_NE(report_end, std::string::npos) << run.terminal;
  EXPECT_EQ(LinesDrawn(run.terminal.substr(report, report_end - report)), 0u)
      << run.terminal;
  std::size_t second = run.terminal.find("\r\x1b[K\r\nPath      :  big2\r\n", report_end);
  ASSERT_NE(second, std::string::npos) << run.terminal;
  EXPECT_GT(LinesDrawn(run.terminal.substr(report_end, second - report_end)), 0u);
  EXPECT_EQ(LinesDrawn(run.terminal, second), 0u);
  const std::string tail = "COMPLETED*************************************\r\n";
  EXPECT_EQ(run.terminal.substr(run.terminal.size() - tail.size()), tail);
}

TEST(ZembProgressTest, KeepGoingWarnsAboveTheLine) {
  // big/FIRST/one.gated holds the walk until the line shows; then the file
  // in big/SECOND, which cannot be opened, is skipped while it shows.
  ScopedTempTree tree;
  tree.Dir("big/d1");
  tree.Dir("big/d2");
  const std::vector<std::string> order =
      testing::ListingOrder(tree.Path("big"));
  ASSERT_EQ(order.size(), 2u);
  GatedFile(tree, "big/" + order[0], "one");
  tree.File("big/" + order[1] + "/no-open.c", "\n");
  PtyRun run =
      RunOnTerminal(tree, {"-k", "big"}, false,
                    {{ShowsALine, [&](pid_t, int) { Release(tree, "one"); }}},
                    {"ZEMB_FAULT=open:1+:EACCES;openat:1+:EACCES",
                     "ZEMB_FAULT_PATH=no-open"});
  EXPECT_EQ(run.exit_code, 1) << run.terminal;
  EXPECT_EQ(MaskTimes(run.out), kBigReport);
  // The line is erased, the warning written in its place ("\r\n" is the
  // terminal's "\n"), and nothing else of it reaches the terminal.
  const std::string warning =
      "\r\x1b[Kzemb: IOError: [Errno 13] Permission denied: 'big/" + order[1] +
      "/no-open.c'\r\n";
  const std::size_t at = run.terminal.find(warning);
  ASSERT_NE(at, std::string::npos) << run.terminal;
  EXPECT_GT(LinesDrawn(run.terminal.substr(0, at)), 0u);
  EXPECT_EQ(run.terminal.find("Errno", at + warning.size()), std::string::npos);
}

TEST(ZembProgressTest, NoTerminalNoProgress) {
  ScopedTempTree tree;
  GatedFile(tree, "big", "one");
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(tree.Path(".io-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644);
  int err = ::open(tree.Path(".io-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644);
  pid_t pid = testing::StartZemb({"big"}, tree.root(), in, out, err, GateEnvironment(tree));
  ::close(in);
  ::close(out);
  ::close(err);
  // The walk lasts at least three times the delay after which a terminal
  // would show the line.
  ::usleep(3 * 500 * 1000);
  Release(tree, "one");
  EXPECT_EQ(testing::WaitForExit(pid), 0);
  EXPECT_EQ(ReadFileOrEmpty(tree.Path(".io-err")), "");
  EXPECT_EQ(MaskTimes(ReadFileOrEmpty(tree.Path(".io-out"))), kBigReport);
}

}  // namespace
}  // namespace zemb
