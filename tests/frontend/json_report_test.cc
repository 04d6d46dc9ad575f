/*
 * Checks the JSON report in two halves: collecting one tally for each requested path, and
 * formatting tallies as text. The collecting tests run TallyPaths over a fake file system, with a
 * clock that moves by a fixed step and a console that fails the test when read or written. The
 * formatting tests fill in PathTally values by hand and so need no files. Two of them compare the
 * whole text, which fixes key order and layout; the last parses the text back and looks at values.
 */
#include "frontend/json_report.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "frontend/utf8.h"
#include "gtest/gtest.h"
#include "tests/system/fake_file_system.h"

namespace zemb {
namespace {

using nlohmann::json;

// Output goes nowhere: the JSON mode must not write any.
class ForbiddenConsole final : public Console {
 public:
  Status Write(std::string_view text) override {
    ADD_FAILURE() << "wrote " << text;
    return Status();
  }
  Status Flush() override { return Status(); }
  // Besides failing the test, this hands back end of input, so a caller that prompts gets an
  // answer it can stop on.
  Status ReadLine(std::string_view, std::string*) override {
    ADD_FAILURE() << "read";
    return Status::EndOfInput();
  }
};

class SteppingClock final : public Clock {
 public:
  // Steps before returning, so the first reading is 1000.25. Two readings in a row differ by
  // exactly 0.25, which a double holds without rounding, so elapsed times can be compared for
  // equality.
  double Now() override { return now_ += 0.25; }

 private:
  double now_ = 1000.0;
};

// A length of 0 means that no valid sequence starts at the offset. Several cases sit on either
// side of a limit: U+D7FF gives 3 and U+D800 gives 0; U+10FFFF gives 4 and the code point after it
// 0.
TEST(Utf8Test, SequenceLengths) {
  struct Case {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"a", 1},
      {"\xc3\xa9", 2},              // e acute
      {"\xe2\x82\xac", 3},          // euro sign
      {"\xf0\x9f\x98\x80", 4},      // U+1F600
      {"\xf4\x8f\xbf\xbf", 4},      // U+10FFFF, the last code point
      {"\xc0\x80", 0},              // overlong NUL
      {"\xc1\xbf", 0},              // overlong
      {"\xe0\x80\x80", 0},          // overlong
      {"\xf0\x80\x80\x80", 0},      // overlong
      {"\xed\xa0\x80", 0},          // U+D800, a surrogate
      {"\xed\x9f\xbf", 3},          // U+D7FF, just below
      {"\xf4\x90\x80\x80", 0},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\x80", 0},                  // a lone continuation byte
      {"\xe2\x82", 0},              // cut short
      {"\xc3\x41", 0},
      {"\xff", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length) << HexBytes(c.text);
  }
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain/\xc3\xa9t\xc3\xa9.txt"));
  // 0xe9 would lead a three-byte sequence, but the t after it is no continuation byte.
  EXPECT_FALSE(IsValidUtf8("latin1/\xe9t\xe9.txt"));
  EXPECT_EQ(HexBytes("\xff.\x00z"), "ff2e");  // a C string: stops at NUL
  EXPECT_EQ(HexBytes(std::string("\xff.\x00z", 4)), "ff2e007a");
}

class TallyPathsTest : public ::testing::Test {
 protected:
  // Clears the tallies but not the table, so the counts come out right only if TallyPaths itself
  // leaves the table empty between paths.
  Status Run(const std::vector<std::string>& paths) {
    DialogueServices services{console_, clock_, fs_, "linux2", {}};
    tallies_.clear();
    return TallyPaths(services, paths, table_, nullptr, &tallies_);
  }
  testing::FakeFileSystem fs_;
  ForbiddenConsole console_;
  SteppingClock clock_;
  TallyTable table_;
  std::vector<PathTally> tallies_;
};

TEST_F(TallyPathsTest, EachPathOnItsOwnWithItsVanishedDirectories) {
  fs_.AddDir("p").AddFile("p/a.c", "1\n2\n").AddFile("p/b.c", "x").AddDir("p/gone");
  fs_.FailList("p/gone", ENOENT);  // listed, then gone before it is read
  fs_.AddDir("q").AddFile("q/n", "\n");
  // A path that does not exist is no error: the run goes on to q, and the tally for nope records
  // the absence.
  ASSERT_TRUE(Run({"p", "nope", "q", "p"}).ok());
  ASSERT_EQ(tallies_.size(), 4u);

  EXPECT_TRUE(tallies_[0].exists);
  ASSERT_EQ(tallies_[0].rows.size(), 1u);
  EXPECT_EQ(tallies_[0].rows[0].first, ".c");
  EXPECT_EQ(tallies_[0].rows[0].second.files, 2);
  // a.c gives 2 lines and 4 bytes, b.c gives 1 and 1: a last line without its newline still
  // counts.
  EXPECT_EQ(tallies_[0].rows[0].second.lines, 3);
  EXPECT_EQ(tallies_[0].rows[0].second.bytes, 5);
  EXPECT_EQ(tallies_[0].missing, std::vector<std::string>{"p/gone"});
  // One clock step, so the two readings behind it are consecutive.
  EXPECT_EQ(tallies_[0].seconds, 0.25);

  EXPECT_FALSE(tallies_[1].exists);
  EXPECT_TRUE(tallies_[1].rows.empty());

  ASSERT_EQ(tallies_[2].rows.size(), 1u);  // q's own file only
  // A name without a dot is tallied under the empty key.
  EXPECT_EQ(tallies_[2].rows[0].first, "");
  EXPECT_TRUE(tallies_[2].missing.empty());
  // The same path again counts the same: the table was emptied.
  EXPECT_EQ(tallies_[3].rows[0].second.files, 2);
  EXPECT_TRUE(table_.empty());
}

TEST_F(TallyPathsTest, StopsAtTheFirstFailure) {
  fs_.AddFile("file", "x");
  fs_.AddDir("p").AddFile("p/a.c", "\n");
  struct Case {
    std::vector<std::string> paths;
    std::string error;
    // How many tallies are left after the error. For p, file, p it is 2: p's own and the one begun
    // for file; the second p is not reached. The path with a NUL byte fails before a tally is
    // added for it, hence 0.
    std::size_t tallies;
  } cases[] = {
      {{"p", "file", "p"}, "OSError: [Errno 20] Not a directory: 'file'", 2},
      {{std::string("a\0b", 3)},
       "TypeError: stat() argument 1 must be encoded string without null "
       "bytes, not str",
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.paths).ToString(), c.error);
    EXPECT_EQ(tallies_.size(), c.tallies);
  }
}

TEST(JsonDocumentTest, SmallDocumentByteForByte) {
  std::vector<PathTally> tallies(2);
  tallies[0].path = "src";
  tallies[0].exists = true;
  // The total in the document is summed from these rows: 1 + 2 files, 0 + 30 lines, 0 + 1200
  // bytes.
  tallies[0].rows = {{"", {1, 0, 0}}, {".c", {2, 30, 1200}}};
  tallies[0].missing = {"src/tmp"};
  tallies[0].seconds = 0.5;
  // The quotes and the backslash have to come out escaped. With exists left false, the entry ends
  // after that key.
  tallies[1].path = "a \"b\"\\";
  EXPECT_EQ(FormatJsonDocument(tallies),
            R"({
  "paths": [
    {
      "path": "src",
      "exists": true,
      "extensions": [
        {
          "extension": "",
          "files": 1,
          "lines": 0,
          "bytes": 0
        },
        {
          "extension": ".c",
          "files": 2,
          "lines": 30,
          "bytes": 1200
        }
      ],
      "total": {
        "files": 3,
        "lines": 30,
        "bytes": 1200
      },
      "missing": [
        {
          "path": "src/tmp"
        }
      ],
      "seconds": 0.5
    },
    {
      "path": "a \"b\"\\",
      "exists": false
    }
  ]
}
)");
}

// The languages and skipped keys appear only when filled in, as the document above has neither,
// while an empty missing list is still written as [].
TEST(JsonDocumentTest, RoomForLanguagesAndSkippedCountsAndNoSeconds) {
  std::vector<PathTally> tallies(1);
  tallies[0].path = "p";
  tallies[0].exists = true;
  tallies[0].rows = {{".c", {2, 16, 239}}};
  // Counts keep the order given here rather than a sorted one. Code, comment and blank add up to
  // the row's 16 lines.
  tallies[0].languages = {{"C", {{"files", 2}, {"code", 14}, {"comment", 1}, {"blank", 1}}}};
  tallies[0].skipped = {{"ignored", 3}, {"binary", 1}};
  ReportOptions options;
  options.show_time = false;
  EXPECT_EQ(FormatJsonDocument(tallies, options),
            R"({
  "paths": [
    {
      "path": "p",
      "exists": true,
      "extensions": [
        {
          "extension": ".c",
          "files": 2,
          "lines": 16,
          "bytes": 239
        }
      ],
      "total": {
        "files": 2,
        "lines": 16,
        "bytes": 239
      },
      "missing": [],
      "languages": [
        {
          "language": "C",
          "files": 2,
          "code": 14,
          "comment": 1,
          "blank": 1
        }
      ],
      "skipped": {
        "ignored": 3,
        "binary": 1
      }
    }
  ]
}
)");
}

// A hex field joins a text only when that text is not valid UTF-8, so its presence tells a reader
// that the text alone does not identify the name.
TEST(JsonDocumentTest, BytesThatAreNotUtf8ComeBackThroughHex) {
  std::vector<PathTally> tallies(1);
  tallies[0].path = "d\xff/\xc3\xa9";
  tallies[0].exists = true;
  // Two keys that differ only in bytes that are not UTF-8: their texts are
  // the same, their hex is not.
  tallies[0].rows = {{".\xc3\xa9", {1, 1, 1}}, {".\xe9", {1, 2, 2}}, {".\xfe", {1, 3, 3}}};
  tallies[0].missing = {"d\xff/\x80", "d\xff/ok"};
  json doc = json::parse(FormatJsonDocument(tallies));  // valid UTF-8 throughout
  const json& entry = doc["paths"][0];
  EXPECT_EQ(entry["path"], "d\xef\xbf\xbd/\xc3\xa9");  // U+FFFD for the stray byte
  // The hex covers the whole path, valid bytes included: 64 for d, ff for the stray byte, 2f for
  // the slash, then c3a9.
  EXPECT_EQ(entry["path_hex"], "64ff2fc3a9");
  const json& rows = entry["extensions"];
  EXPECT_EQ(rows[0]["extension"], ".\xc3\xa9");
  EXPECT_FALSE(rows[0].contains("extension_hex"));
  EXPECT_EQ(rows[1]["extension"], rows[2]["extension"]);
  EXPECT_EQ(rows[1]["extension_hex"], "2ee9");
  EXPECT_EQ(rows[2]["extension_hex"], "2efe");
  EXPECT_EQ(entry["missing"][0]["path_hex"], "64ff2f80");
  // Comparing whole objects also rules out extra keys; the order of keys plays no part here.
  EXPECT_EQ(entry["missing"][1], json({{"path", "d\xef\xbf\xbd/ok"}, {"path_hex", "64ff2f6f6b"}}));
  EXPECT_EQ(entry["total"], json({{"files", 3}, {"lines", 6}, {"bytes", 6}}));
}

}  // namespace
}  // namespace zemb
