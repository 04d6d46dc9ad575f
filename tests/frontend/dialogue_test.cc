#include "frontend/dialogue.h"

#include <cerrno>
#include <deque>

#include "gtest/gtest.h"
#include "tests/host/fake_file_system.h"

namespace zemb {
namespace {

// Scripted input, recorded output.
class FakeConsole final : public Console {
 public:
  explicit FakeConsole(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  Status Write(std::string_view text) override {
    output.append(text);
    return Status();
  }
  Status Flush() override { return Status(); }
  Status ReadLine(std::string_view prompt, std::string* line) override {
    output.append(prompt);
    if (lines_.empty()) return Status::EndOfInput();
    *line = lines_.front();
    lines_.pop_front();
    return Status();
  }
  std::string output;

 private:
  std::deque<std::string> lines_;
};

// Every reading is 0.25 s after the one before.
class SteppingClock final : public Clock {
 public:
  double Now() override { return now_ += 0.25; }

 private:
  double now_ = 1000.0;
};

const std::string kExample = "Path Example : /struct/numbers/files/abc\n";
const std::string kPrompt = "Enter the directory path seperated by comma(,):";
const std::string kBanner =
    "**********************************COMPLETED*************************************\n";

class DialogueTest : public ::testing::Test {
 protected:
  Status Run(std::deque<std::string> input, std::string platform = "linux2") {
    console_ = std::make_unique<FakeConsole>(std::move(input));
    DialogueServices services{*console_, clock_, fs_, std::move(platform), {}};
    return RunDialogue(services, table_);
  }
  testing::FakeFileSystem fs_;
  SteppingClock clock_;
  TallyTable table_;
  std::unique_ptr<FakeConsole> console_;
};

TEST_F(DialogueTest, PlatformChoosesTheExampleLine) {
  struct Case {
    const char* platform;
    bool windows;
  } cases[] = {{"linux2", false}, {"win32", true},  {"cygwin", true},
               {"darwin", true},  {"Win32", false}, {"freebsd8", false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Run({"", ""}, c.platform).ok());
    EXPECT_EQ(console_->output.substr(0, console_->output.find('\n')),
              c.windows ? "Path Example : C:\\programs\\hyd\\abc"
                        : "Path Example : /struct/numbers/files/abc")
        << c.platform;
  }
}

TEST_F(DialogueTest, MissingPiecesGetTheirMessageInTypedOrder) {
  fs_.AddDir("e");
  ASSERT_TRUE(Run({"a,, b,e,", "bye"}).ok());
  const std::string empty_report =
      "\n"
      "Path      :  e\n"
      "Directory :  e\n"
      "================================================================================\n"
      "S No.    Extension            No.of files         No.of lines        File size  \n"
      "================================================================================\n"
      "================================================================================\n"
      "          Total                       0                 0            0.0 bytes  \n"
      "================================================================================\n"
      "Time consumed 0.25 seconds\n"
      "################################################################################\n";
  EXPECT_EQ(console_->output, kExample + kPrompt +
                                  "Given path  a does not exist\n"
                                  "Given path   does not exist\n"
                                  "Given path   b does not exist\n" +
                                  empty_report +
                                  "Given path   does not exist\n" + kBanner);
}

TEST_F(DialogueTest, EachPathGetsItsOwnReportAndTheTableIsEmptiedBetween) {
  fs_.AddDir("p").AddFile("p/a.txt", "1\n2\n").AddDir("p/gone");
  fs_.FailList("p/gone", ENOENT);
  table_.Record(".old", 1, 1);  // left by an earlier count: shown first time
  ASSERT_TRUE(Run({"p,p", ""}).ok());
  const std::string& out = console_->output;
  std::size_t first = out.find("*.old");
  std::size_t second_report = out.find("Path      :  p", out.find("Time consumed"));
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("*.old", first + 1), std::string::npos);
  ASSERT_NE(second_report, std::string::npos);
  // The missing-directory line comes before its path's report.
  EXPECT_LT(out.find("*** p/gone *** does not exist\n"), out.find("Path      :  p"));
  EXPECT_NE(out.find("*.txt                       1                 2", second_report),
            std::string::npos);
  EXPECT_TRUE(table_.empty());
}

TEST_F(DialogueTest, FailuresStopAtOnceAndKeepTheTally) {
  fs_.AddFile("file", "x");
  fs_.AddDir("d").AddFile("d/a.c", "\n").AddDir("d/locked");
  fs_.FailList("d/locked", EACCES);
  struct Case {
    std::deque<std::string> input;
    std::string error;
    std::string output_tail;
  } cases[] = {
      {{}, "EOFError: EOF when reading a line", kPrompt},
      {{"file,d"}, "OSError: [Errno 20] Not a directory: 'file'", kPrompt},
      {{"d"}, "OSError: [Errno 13] Permission denied: 'd/locked'", kPrompt},
      {{"nope"}, "EOFError: EOF when reading a line", kBanner},
      {{std::string("a\0b", 3)},
       "TypeError: stat() argument 1 must be encoded string without NULL "
       "bytes, not str",
       kPrompt},
  };
  for (const Case& c : cases) {
    table_.Clear();
    Status s = Run(c.input);
    EXPECT_EQ(s.ToString(), c.error);
    const std::string& out = console_->output;
    ASSERT_GE(out.size(), c.output_tail.size());
    EXPECT_EQ(out.substr(out.size() - c.output_tail.size()), c.output_tail);
  }
  // The permission failure left the file counted before it in the table.
  Run({"d"}).ok();
  ASSERT_NE(table_.Find(".c"), nullptr);
  EXPECT_EQ(table_.Find(".c")->files, 1);
}

}  // namespace
}  // namespace zemb
