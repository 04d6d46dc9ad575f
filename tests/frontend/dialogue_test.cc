/*
 * Runs RunDialogue and ReportPieces against a scripted console, a fake file system and a stepping
 * clock, then checks the exact text written, the status returned and the rows left in the tally
 * table. The fixture's Run plays a user typing paths, and its Report hands the pieces over
 * directly. Both make a new console, so output covers the latest call alone, while files, clock
 * and table carry over within a test.
 */
#include "frontend/dialogue.h"

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/system/fake_file_system.h"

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
  Status Flush() override {
    if (events != nullptr) events->push_back("flush");
    return Status();
  }
  Status ReadLine(std::string_view prompt, std::string* line) override {
    // Recorded before the check for input, so a read that finds the script used up still leaves
    // its prompt as the last output.
    output.append(prompt);
    if (lines_.empty()) return Status::EndOfInput();
    *line = lines_.front();
    lines_.pop_front();
    return Status();
  }
  std::string output;
  std::vector<std::string>* events = nullptr;

 private:
  std::deque<std::string> lines_;
};

// Logs what it is told, and whether the path's report had been written by
// the end of its walk.
class RecordingWatcher final : public CountWatcher {
 public:
  RecordingWatcher(const FakeConsole& console, std::vector<std::string>& events)
      : console_(console), events_(events) {}
  void WalkStarted(std::string_view path) override {
    path_ = path;
    events_.push_back("start " + path_);
  }
  void FileCounted(std::string_view path, std::int64_t bytes) override {
    events_.push_back("file " + std::string(path) + " " + std::to_string(bytes));
  }
  void WalkEnded() override {
    // Searches all output so far, so an earlier report on the same path would match too; a watched
    // run needs distinct paths.
    const bool reported = console_.output.find("Path      :  " + path_ + "\n") !=
                          std::string::npos;
    events_.push_back(reported ? "end after its report" : "end");
  }

 private:
  const FakeConsole& console_;
  std::string path_;
  std::vector<std::string>& events_;
};

// Every reading is 0.25 s after the one before.
class SteppingClock final : public Clock {
 public:
  // The first reading is 1000.25. Steps of 0.25 are exact in binary, so two neighbouring readings
  // differ by exactly 0.25.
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
  // A successful run takes two lines: the paths, then one more that is read after the banner and
  // leaves no trace in the output.
  Status Run(std::deque<std::string> input, std::string platform = "linux2") {
    console_ = std::make_unique<FakeConsole>(std::move(input));
    DialogueServices services{*console_, clock_, fs_, std::move(platform), {}};
    return RunDialogue(services, table_);
  }
  // The argument mode: the pieces given, nothing to read.
  Status Report(const std::vector<std::string>& pieces,
                CountWatcher* watcher = nullptr) {
    console_ = std::make_unique<FakeConsole>(std::deque<std::string>{});
    DialogueServices services{*console_, clock_, fs_, "linux2", {}};
    return ReportPieces(services, pieces, table_, watcher);
  }
  testing::FakeFileSystem fs_;
  SteppingClock clock_;
  TallyTable table_;
  // Null until Run or Report is called. The next call destroys the old console, so text needed
  // later must be copied out first.
  std::unique_ptr<FakeConsole> console_;
};

TEST_F(DialogueTest, PlatformChoosesTheExampleLine) {
  // The expected values fit a case-sensitive search for "win" anywhere in the name: darwin and
  // cygwin contain it, Win32 does not.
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
  // Cuts into "a", "", " b", "e" and "". Blanks are kept, so " b" is looked up with its space and
  // its message has three spaces before the b.
  ASSERT_TRUE(Run({"a,, b,e,", "bye"}).ok());
  // A directory without files still gets the full frame, with no rows between the rules. The time
  // is one clock step, so the two readings around the walk are neighbours.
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
  // ENOENT on listing a subdirectory costs one message line and the walk goes on, whereas EACCES
  // in the next test ends the run.
  fs_.FailList("p/gone", ENOENT);
  table_.Record(".old", 1, 1);  // left by an earlier count: shown first time
  ASSERT_TRUE(Run({"p,p", ""}).ok());
  const std::string& out = console_->output;
  // The leftover row shows in the first report and not again: the table is emptied after a report,
  // not before a walk.
  std::size_t first = out.find("*.old");
  std::size_t second_report = out.find("Path      :  p", out.find("Time consumed"));
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("*.old", first + 1), std::string::npos);
  ASSERT_NE(second_report, std::string::npos);
  // The missing-directory line comes before its path's report.
  EXPECT_LT(out.find("*** p/gone *** does not exist\n"), out.find("Path      :  p"));
  // One file with two lines, as in the first report; counts carried over would give 2 and 4.
  EXPECT_NE(out.find("*.txt                       1                 2", second_report),
            std::string::npos);
  EXPECT_TRUE(table_.empty());
}

TEST_F(DialogueTest, FailuresStopAtOnceAndKeepTheTally) {
  fs_.AddFile("file", "x");
  fs_.AddDir("d").AddFile("d/a.c", "\n").AddDir("d/locked");
  fs_.FailList("d/locked", EACCES);
  // The output tail shows how far a run got. Ending at the prompt means nothing was printed for
  // any path, so the failure on file keeps d from being reported; ending at the banner means only
  // the second read failed. The explicit length 3 keeps the null byte in the string.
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
       "TypeError: stat() argument 1 must be encoded string without null "
       "bytes, not str",
       kPrompt},
  };
  for (const Case& c : cases) {
    // The "d" case leaves a .c row behind, which must not reach the later cases.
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

TEST_F(DialogueTest, ReportPiecesIsTheDialogueAfterItsPrompt) {
  fs_.AddDir("p").AddFile("p/a.txt", "1\n2\n").AddFile("p/b", "x");
  fs_.AddDir("p/gone");
  fs_.FailList("p/gone", ENOENT);
  fs_.AddDir("q,r").AddFile("q,r/c.c", "\n");
  ASSERT_TRUE(Run({"p,nope,,p", ""}).ok());
  const std::string typed = console_->output;
  ASSERT_TRUE(Report({"p", "nope", "", "p"}).ok());
  // The times agree although the clock has moved on, because each walk spans one step. The banner
  // is part of both texts.
  EXPECT_EQ(kExample + kPrompt + console_->output, typed);
  EXPECT_TRUE(table_.empty());
  // A piece given whole is not cut at its comma.
  ASSERT_TRUE(Report({"q,r"}).ok());
  EXPECT_NE(console_->output.find("Path      :  q,r\n"), std::string::npos);
  EXPECT_NE(console_->output.find("*.c                         1"), std::string::npos);
}

TEST_F(DialogueTest, WatcherFollowsEachWalkAndEndsItBeforeTheReport) {
  fs_.AddDir("p").AddFile("p/a.txt", "1\n2\n").AddFile("p/b", "x");
  fs_.AddDir("q").AddDir("q/locked");
  fs_.FailList("q/locked", EACCES);
  std::vector<std::string> events;
  // Set up by hand instead of through Report, because the watcher needs the console before the run
  // starts.
  console_ = std::make_unique<FakeConsole>(std::deque<std::string>{});
  console_->events = &events;
  RecordingWatcher watcher(*console_, events);
  DialogueServices services{*console_, clock_, fs_, "linux2", {}};
  // nope does not exist, so it gets no flush and no walk events. For p the plain "end" shows that
  // the walk was ended before the report was written.
  Status s = ReportPieces(services, {"p", "nope", "q"}, table_, &watcher);
  EXPECT_EQ(s.ToString(), "OSError: [Errno 13] Permission denied: 'q/locked'");
  // The console is flushed before each walk, so earlier reports are out
  // ahead of any progress display; a failed walk is ended too.
  EXPECT_EQ(events, (std::vector<std::string>{"flush", "start p", "file p/a.txt 4",
                                              "file p/b 1", "end", "flush",
                                              "start q", "end"}));
  EXPECT_NE(console_->output.find("Path      :  p\n"), std::string::npos);
}

}  // namespace
}  // namespace zemb
