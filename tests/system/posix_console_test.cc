#include "system/posix_console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace zemb {
namespace {

// A console over two pipes: the test writes the input and reads the output.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
  }
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Input(const std::string& text) {
    ASSERT_EQ(::write(in_[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    ::close(in_[1]);
    in_[1] = -1;
  }
  std::string Output() {
    ::close(out_[1]);
    out_[1] = -1;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

TEST_F(ConsoleTest, ReadsLinesAsTheHostsRawInput) {
  Input("first\r\n\nlast without end");
  std::string output;
  {
    PosixConsole console(in_[0], out_[1]);
    std::string line;
    ASSERT_TRUE(console.ReadLine("prompt:", &line).ok());
    EXPECT_EQ(line, "first\r");  // only the LF goes
    ASSERT_TRUE(console.ReadLine("", &line).ok());
    EXPECT_EQ(line, "");
    ASSERT_TRUE(console.ReadLine("", &line).ok());
    EXPECT_EQ(line, "last without end");
    EXPECT_EQ(console.ReadLine("again:", &line).kind(), ErrorKind::kEOFError);
  }
  EXPECT_EQ(Output(), "prompt:again:");
}

TEST_F(ConsoleTest, WritesBufferedTextBeforeEachPromptAndAtTheEnd) {
  Input("x\n");
  {
    PosixConsole console(in_[0], out_[1]);
    ASSERT_TRUE(console.Write("one\n").ok());
    std::string line;
    ASSERT_TRUE(console.ReadLine("?", &line).ok());
    ASSERT_TRUE(console.Write("two\n").ok());
  }  // the destructor flushes
  EXPECT_EQ(Output(), "one\n?two\n");
}

TEST_F(ConsoleTest, AClosedOutputPipeIsAnIoError) {
  ::close(out_[0]);
  out_[0] = -1;
  ::signal(SIGPIPE, SIG_IGN);
  PosixConsole console(in_[0], out_[1]);
  ASSERT_TRUE(console.Write("lost\n").ok());
  Status s = console.Flush();
  EXPECT_EQ(s.ToString(), "IOError: [Errno 32] Broken pipe");
}

// Input that arrives in small pieces: lines split anywhere, a line far
// longer than any read, and the rest after the last LF.
TEST_F(ConsoleTest, LinesSplitAcrossReadsComeBackWhole) {
  const std::string long_line(3 * 1000 * 1000 + 7, 'x');
  std::string input = "ab\nc\n";
  input.append(long_line).append("\ntail");
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size();) {
      std::size_t n = std::min<std::size_t>(at < 16 ? 1 : 65521, input.size() - at);
      ASSERT_EQ(::write(in_[1], input.data() + at, n), static_cast<ssize_t>(n));
      at += n;
    }
    ::close(in_[1]);
    in_[1] = -1;
  });
  PosixConsole console(in_[0], out_[1]);
  std::vector<std::string> lines;
  std::string line;
  while (console.ReadLine("", &line).ok()) lines.push_back(line);
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "c", long_line, "tail"}));
}

// One 100 MiB line from a pipe. Searching the whole buffer again after
// every read made this take minutes of CPU; read in linear time it takes
// a fraction of a second. The child's CPU limit (not a clock: time spent
// waiting for the processor does not count) is far above the linear
// cost and far below the quadratic one.
TEST_F(ConsoleTest, AHugeLineIsReadInLinearTime) {
  constexpr std::size_t kSize = std::size_t{100} << 20;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit cpu = {20, 20};
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::close(in_[1]);
    PosixConsole console(in_[0], out_[1]);
    std::string line;
    Status s = console.ReadLine("", &line);
    ::_exit(s.ok() && line.size() == kSize ? 0 : 1);
  }
  ::close(in_[0]);
  in_[0] = -1;
  const std::string block(1 << 20, 'a');
  ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t at = 0; at < kSize; at += block.size()) {
    if (::write(in_[1], block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  ::close(in_[1]);
  in_[1] = -1;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "wrong line");
}

}  // namespace
}  // namespace zemb
