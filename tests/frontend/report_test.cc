/*
 * Pins down the plain-text report, byte for byte where layout matters. The tests hand ready-made
 * values to the formatters, so no file system or clock is involved: whole blocks first, then
 * single rows and totals lines, then the directory name and the time footer. Header, rows and
 * totals line share their column positions, so changing one width means changing several expected
 * strings together.
 */
#include "frontend/report.h"

#include "gtest/gtest.h"

namespace zemb {
namespace {

// Sizes are divided by 1024 and shown with one decimal: 4300 gives 4.2 KB, while 200 stays in
// bytes. The total's size comes from the summed bytes, 4300 + 200 = 4500, which gives 4.4 KB.
TEST(ReportTest, WorkedExampleBlockByteForByte) {
  std::vector<TallyTable::Row> rows = {{".py", {3, 120, 4300}},
                                       {".txt", {1, 10, 200}}};
  const std::string expected =
      "\n"
      "Path      :  /srv/data/proj\n"
      "Directory :  proj\n"
      "================================================================================\n"
      "S No.    Extension            No.of files         No.of lines        File size  \n"
      "================================================================================\n"
      "  1       *.py                        3               120            4.2 KB     \n"
      "--------------------------------------------------------------------------------\n"
      "  2       *.txt                       1                10            200.0 bytes\n"
      "--------------------------------------------------------------------------------\n"
      "================================================================================\n"
      "          Total                       4               130            4.4 KB     \n"
      "================================================================================\n";
  EXPECT_EQ(FormatPathReport("/srv/data/proj", rows), expected);
  EXPECT_EQ(FormatTimeFooter(0.0123),
            "Time consumed 0.01 seconds\n"
            "################################################################################\n");
}

// Each row brings its own dashed rule, so without rows the header's rule is followed at once by
// the closing one. The path ends in a slash, which leaves the directory name empty but keeps its
// label.
TEST(ReportTest, EmptyTableHasNoRowsAndZeroTotals) {
  const std::string expected =
      "\n"
      "Path      :  d/\n"
      "Directory :  \n"
      "================================================================================\n"
      "S No.    Extension            No.of files         No.of lines        File size  \n"
      "================================================================================\n"
      "================================================================================\n"
      "          Total                       0                 0            0.0 bytes  \n"
      "================================================================================\n";
  EXPECT_EQ(FormatPathReport("d/", {}), expected);
}

// Widths are minimums: 3 for the row number, 13 for the key, 11 for the size. A longer value is
// written whole and makes the line longer.
TEST(ReportTest, FieldsPadButNeverCut) {
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      // The empty key: the asterisk is followed by 13 blanks.
      {FormatReportRow(1, "", 2, 3, "1.0 KB"),
       "  1       *                           2                 3            1.0 KB     \n"},
      // A four-digit row number pushes the rest right by one.
      {FormatReportRow(1000, ".c", 1, 1, "1.0 bytes"),
       "1000       *.c                         1                 1            1.0 bytes  \n"},
      // A key longer than 13 bytes, a 12-digit count, a 12-character size.
      {FormatReportRow(2, ".averylongextension", 123456789012, 1, "1023.0 bytes"),
       "  2       *.averylongextension    123456789012                 1            1023.0 bytes\n"},
      {FormatReportRow(3, ".x", 1, 1, "None"),
       "  3       *.x                         1                 1            None       \n"},
      {FormatTotalsLine(1234567890123, 5, "None"),
       "          Total            1234567890123                 5            None       \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
  // The 80 columns of the rules, plus the newline.
  EXPECT_EQ(FormatReportRow(1, ".py", 3, 120, "4.2 KB").size(), 81u);
}

TEST(ReportTest, BaseNameIsTheTextAfterTheLastSlash) {
  EXPECT_EQ(BaseName("/srv/data/proj"), "proj");
  EXPECT_EQ(BaseName("proj"), "proj");
  EXPECT_EQ(BaseName("a/"), "");
  EXPECT_EQ(BaseName("."), ".");
  // Blanks belong to the name and are not trimmed.
  EXPECT_EQ(BaseName(" a/b "), "b ");
}

// Two decimals at most, with trailing zeros dropped down to one digit, so 2.0 stays 2.0. 0.125 is
// exact in binary and therefore a true tie; it goes away from zero to 0.13. A negative value that
// rounds to zero keeps its sign.
TEST(ReportTest, TimeLineRoundsLikeTheHost) {
  struct Case {
    double seconds;
    const char* shown;
  } cases[] = {{1.234, "1.23"}, {2.0, "2.0"}, {0.001, "0.0"},
               {0.125, "0.13"}, {-0.5, "-0.5"}, {-0.001, "-0.0"}};
  for (const Case& c : cases) {
    std::string footer = FormatTimeFooter(c.seconds);
    EXPECT_EQ(footer.substr(0, footer.find('\n')),
              std::string("Time consumed ") + c.shown + " seconds");
  }
}

}  // namespace
}  // namespace zemb
