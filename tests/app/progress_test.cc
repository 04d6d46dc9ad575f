#include "app/progress.h"

#include <algorithm>

#include "gtest/gtest.h"

namespace zemb {
namespace {

TEST(ProgressTest, TextFitsTheTerminalAndShowsNoControls) {
  struct Case {
    std::string path;
    std::int64_t files;
    std::int64_t bytes;
    double seconds;
    int columns;
    std::string text;
  } cases[] = {
      {"/srv/data", 1204, 3328599654, 2.9, 80,
       "zemb: 1204 files, 3.1 GB after 2 s in /srv/data"},
      // No "after 0 s": the seconds show from the first whole one.
      {"d", 1, 1, 0.6, 80, "zemb: 1 file, 1.0 bytes in d"},
      // Three less than the width, so the cursor never wraps, not even
      // after the terminal's "^C"; too narrow for the directory, the counts
      // are cut after a whole word.
      {"/srv/data", 0, 0, 0.5, 20, "zemb: 0 files"},
      {"/srv/data", 0, 0, 0.5, 26, "zemb: 0 files"},
      {"/srv/data", 0, 0, 0.5, 27, "zemb: 0 files, 0.0 bytes"},
      {"/srv/data/projects/long/name", 1204, 3328599654, 12.5, 40,
       "zemb: 1204 files, 3.1 GB after 12 s"},
      {"/srv/data", 0, 0, 0.5, 1, ""},
      {"/srv/data", 0, 0, 0.5, 7, "zemb"},
      {"/srv/data", 0, 0, 0.5, 8, "zemb:"},
      // A tab, an escape, DEL, a C1 control (U+009B) and a stray byte.
      {"a\tb\x1b[2Jc\x7f\xc2\x9b\xff", 0, 0, 2.5, 80,
       "zemb: 0 files, 0.0 bytes after 2 s in a?b?[2Jc???"},
      // Columns, not bytes, are counted, and no character is cut in half.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 0, 0, 2.5, 45,
       "zemb: 0 files, 0.0 bytes after 2 s in ...\xc3\xa9"},
      // A long directory keeps its end, where the walk is.
      {"/srv/data/projects/long/name", 0, 0, 2.5, 52,
       "zemb: 0 files, 0.0 bytes after 2 s in ...ong/name"},
      // CJK characters take two columns each: in 62 columns the line is 59
      // wide; in 61, the one that would stand half outside goes too.
      {"/\u6570\u636e/\u9879\u76ee/\u6e90\u4ee3\u7801/\u5b50\u76ee\u5f55", 0, 0, 2.5, 62,
       "zemb: 0 files, 0.0 bytes after 2 s in ...\u9879\u76ee/\u6e90\u4ee3\u7801/\u5b50\u76ee\u5f55"},
      {"/\u6570\u636e/\u9879\u76ee/\u6e90\u4ee3\u7801/\u5b50\u76ee\u5f55", 0, 0, 2.5, 61,
       "zemb: 0 files, 0.0 bytes after 2 s in ...\u76ee/\u6e90\u4ee3\u7801/\u5b50\u76ee\u5f55"},
  };
  for (const Case& c : cases) {
    const std::string text = ProgressText(c.path, c.files, c.bytes, c.seconds, c.columns);
    EXPECT_EQ(text, c.text) << c.path << " at " << c.columns;
    EXPECT_LE(DisplayWidth(text), std::max(c.columns - 1 - kEchoColumns, 0)) << text;
  }
}

TEST(ProgressTest, DisplayWidthCountsColumns) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u6570\u636e", 4},        // wide
      {"e\xcc\x81", 1},            // e and a combining acute accent
      {"a\tb\xff", 4},             // controls and stray bytes show as "?"
      {"\xf0\x9f\x98\x80", 2},     // an emoji
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  }
}

TEST(ProgressTest, LineAppearsAfterTheDelayAndIsErasedOnlyWhenShown) {
  ProgressLine line;
  EXPECT_EQ(line.Tick(10.0, 0, 0, 80), "");  // no walk yet
  line.Start("d", 10.0);
  EXPECT_EQ(line.Tick(10.49, 3, 100, 80), "");
  EXPECT_EQ(line.Stop(), "");  // a short walk leaves no trace
  EXPECT_EQ(line.Tick(11.0, 3, 100, 80), "");

  line.Start("d", 20.0);
  EXPECT_EQ(line.Tick(20.5, 3, 100, 80),
            "\rzemb: 3 files, 100.0 bytes in d\x1b[K");
  EXPECT_EQ(line.Tick(21.7, 4, 2048, 80),
            "\rzemb: 4 files, 2.0 KB after 1 s in d\x1b[K");
  // Hidden for a warning, drawn again at the next tick, in the directory
  // the walk has reached.
  EXPECT_EQ(line.Hide(), "\r\x1b[K");
  EXPECT_EQ(line.Hide(), "");
  line.SetDirectory("d/sub");
  EXPECT_EQ(line.Tick(21.9, 5, 2048, 80),
            "\rzemb: 5 files, 2.0 KB after 1 s in d/sub\x1b[K");
  EXPECT_EQ(line.Stop(), "\r\x1b[K");
  EXPECT_EQ(line.Stop(), "");
  EXPECT_EQ(line.Tick(30.0, 4, 2048, 80), "");  // nothing until the next walk
}

}  // namespace
}  // namespace zemb
