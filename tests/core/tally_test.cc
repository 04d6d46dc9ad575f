/*
 * Checks the counters TallyTable keeps per key: files go in one at a time or as ready-made
 * entries, and come back by key or as sorted rows. Each test builds its own table, so no counts
 * carry over.
 */
#include "core/tally.h"

#include "gtest/gtest.h"

namespace zemb {
namespace {

TEST(TallyTableTest, NewKeyStartsAtOneFileAndLaterFilesAdd) {
  TallyTable table;
  table.Record(".txt", 10, 200);
  const ExtensionEntry* e = table.Find(".txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->files, 1);
  EXPECT_EQ(e->lines, 10);
  EXPECT_EQ(e->bytes, 200);
  table.Record(".txt", 0, 0);  // an empty file still counts as a file
  table.Record(".txt", 5, 7);
  EXPECT_EQ(table.Find(".txt")->files, 3);
  EXPECT_EQ(table.Find(".txt")->lines, 15);
  EXPECT_EQ(table.Find(".txt")->bytes, 207);
  EXPECT_EQ(table.Find(".TXT"), nullptr);
}

TEST(TallyTableTest, SortsKeysByUnsignedBytesShorterFirst) {
  TallyTable table;
  for (const char* key : {".cpp", ".c", "", ".TXT", ".", ".\xc3\xa9", ".z"}) {
    table.Record(key, 1, 1);
  }
  std::vector<std::string> keys;
  for (const auto& row : table.SortedRows()) keys.push_back(row.first);
  // Byte 0xc3 is 195 unsigned and sorts after 'z' (122); as a signed char it would be negative and
  // come before ".TXT".
  EXPECT_EQ(keys, (std::vector<std::string>{"", ".", ".TXT", ".c", ".cpp",
                                            ".z", ".\xc3\xa9"}));
}

TEST(TallyTableTest, MergeAddsWholeEntriesAndClearEmpties) {
  TallyTable table;
  table.Record(".py", 3, 30);
  table.Merge(".py", ExtensionEntry{2, 4, 6});
  table.Merge(".h", ExtensionEntry{5, 0, 1});
  // Record gave 1 file and 3 lines, and Merge adds 2 and 4.
  EXPECT_EQ(table.Find(".py")->files, 3);
  EXPECT_EQ(table.Find(".py")->lines, 7);
  EXPECT_EQ(table.Find(".h")->files, 5);
  EXPECT_EQ(table.size(), 2u);
  table.Clear();
  EXPECT_TRUE(table.empty());
}

TEST(TallyTableTest, CountersAreSixtyFourBit) {
  TallyTable table;
  // The LL suffix matters: 5 << 30 is 5368709120, which overflows a 32-bit int.
  const std::int64_t five_gib = 5LL << 30;
  table.Record("", 1, five_gib);
  table.Record("", 1, five_gib);
  EXPECT_EQ(table.Find("")->bytes, 10LL << 30);
}

}  // namespace
}  // namespace zemb
