#include "app/progress.h"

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
      {"d", 1, 1, 0.6, 80, "zemb: 1 file, 1.0 bytes after 0 s in d"},
      // Cut to one less than the width, so the cursor never wraps.
      {"/srv/data", 0, 0, 0.5, 20, "zemb: 0 files, 0.0 "},
      {"/srv/data", 0, 0, 0.5, 1, ""},
      // A tab, an escape, DEL, a C1 control (U+009B) and a stray byte.
      {"a\tb\x1b[2Jc\x7f\xc2\x9b\xff", 0, 0, 0.5, 80,
       "zemb: 0 files, 0.0 bytes after 0 s in a?b?[2Jc???"},
      // Characters, not bytes, are counted, and none is cut in half.
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 0, 0, 0.5, 40,
       "zemb: 0 files, 0.0 bytes after 0 s in \xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressText(c.path, c.files, c.bytes, c.seconds, c.columns), c.text)
        << c.path << " at " << c.columns;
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
            "\rzemb: 3 files, 100.0 bytes after 0 s in d\x1b[K");
  EXPECT_EQ(line.Tick(21.7, 4, 2048, 80),
            "\rzemb: 4 files, 2.0 KB after 1 s in d\x1b[K");
  EXPECT_EQ(line.Stop(), "\r\x1b[K");
  EXPECT_EQ(line.Stop(), "");
  EXPECT_EQ(line.Tick(30.0, 4, 2048, 80), "");  // nothing until the next walk
}

}  // namespace
}  // namespace zemb
