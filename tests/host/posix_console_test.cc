/*
 * Runs PosixConsole over real pipes, so buffering, prompts and end of input behave as with actual
 * descriptors. Each test supplies its input up front, and those that check output read it after
 * the console is gone, because its destructor still writes.
 */
#include "host/posix_console.h"

#include <fcntl.h>
#include <unistd.h>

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
  // Closing the write end lets the console see end of input. The text must fit in the pipe, since
  // nothing reads it yet.
  void Input(const std::string& text) {
    ASSERT_EQ(::write(in_[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    ::close(in_[1]);
    in_[1] = -1;
  }
  // Without closing the write end first, the last read would block forever.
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
    // The prompt is written even when no line is left to read.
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
  // With SIGPIPE ignored, writing to the closed pipe returns an error instead of killing the
  // process. Write only buffers, so the error surfaces at Flush.
  PosixConsole console(in_[0], out_[1]);
  ASSERT_TRUE(console.Write("lost\n").ok());
  Status s = console.Flush();
  EXPECT_EQ(s.ToString(), "IOError: [Errno 32] Broken pipe");
}

}  // namespace
}  // namespace zemb
