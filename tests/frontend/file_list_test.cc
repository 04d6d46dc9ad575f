/*
 * Checks that FileList hands back the files added between two end() marks, in walk order or
 * sorted, and that SortRows orders tally rows by the same keys. Paths turns each visited file into
 * one "path:lines:bytes" string, so a whole listing compares as a vector. Equal files keep walk
 * order and equal rows go by extension, and reversing an order reverses its ties too.
 */
#include "frontend/file_list.h"

#include <string>
#include <vector>

#include "frontend/report_order.h"
#include "gtest/gtest.h"

namespace zemb {
namespace {

std::vector<std::string> Paths(FileList& list, std::uint64_t begin,
                               std::uint64_t end, SortOrder order) {
  std::vector<std::string> paths;
  Status s = list.ForEach(begin, end, order, [&](const CountedFile& file) {
    paths.push_back(file.path + ":" + std::to_string(file.lines) + ":" +
                    std::to_string(file.bytes));
    return Status();
  });
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(s.ok()) << s.ToString();
  return paths;
}

TEST(FileListTest, WalkOrderOrSortedLargestFirstTiesInWalkOrder) {
  FileList list;
  ASSERT_TRUE(list.Add("skip/me", 9, 9).ok());  // before the range
  const std::uint64_t begin = list.end();
  // The path with a newline and the byte 0xff must come back unchanged.
  for (auto [path, lines, bytes] :
       {std::tuple{"a", 1, 30}, {"b", 5, 10}, {"c", 1, 20}, {"d\n\xff", 5, 40}}) {
    ASSERT_TRUE(list.Add(path, lines, bytes).ok());
  }
  const std::uint64_t end = list.end();
  ASSERT_TRUE(list.Add("after", 9, 9).ok());
  // By lines, b and d tie at 5 and keep walk order; reversed, the whole list b d a c becomes c a d
  // b. kExtension and kFiles both give walk order.
  struct Case {
    SortOrder order;
    std::vector<std::string> paths;
  } cases[] = {
      {{SortKey::kExtension, false}, {"a:1:30", "b:5:10", "c:1:20", "d\n\xff:5:40"}},
      {{SortKey::kFiles, false}, {"a:1:30", "b:5:10", "c:1:20", "d\n\xff:5:40"}},
      {{SortKey::kLines, false}, {"b:5:10", "d\n\xff:5:40", "a:1:30", "c:1:20"}},
      {{SortKey::kBytes, false}, {"d\n\xff:5:40", "a:1:30", "c:1:20", "b:5:10"}},
      {{SortKey::kLines, true}, {"c:1:20", "a:1:30", "d\n\xff:5:40", "b:5:10"}},
      {{SortKey::kExtension, true}, {"d\n\xff:5:40", "c:1:20", "b:5:10", "a:1:30"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Paths(list, begin, end, c.order), c.paths)
        << static_cast<int>(c.order.key) << c.order.reverse;
  }
  EXPECT_TRUE(Paths(list, end, end, {}).empty());
}

TEST(FileListTest, ManyFilesComeBackWholeAcrossEveryBlock) {
  // Enough to pass the write buffer and the read block several times, with
  // records cut at every kind of place.
  FileList list;
  std::vector<std::string> want;
  for (int i = 0; i < 60000; ++i) {
    std::string path = "dir/" + std::string(static_cast<std::size_t>(i % 97), 'x') +
                       std::to_string(i);
    ASSERT_TRUE(list.Add(path, i, 2 * i).ok());
    want.push_back(path + ":" + std::to_string(i) + ":" + std::to_string(2 * i));
  }
  EXPECT_EQ(Paths(list, 0, list.end(), {}), want);
  // Bytes are 2 * i, all different and rising, so smallest first is walk order again and both ends
  // must match want.
  std::vector<std::string> sorted = Paths(list, 0, list.end(), {SortKey::kBytes, true});
  ASSERT_EQ(sorted.size(), want.size());
  EXPECT_EQ(sorted.front(), want.front());
  EXPECT_EQ(sorted.back(), want.back());
}

TEST(SortRowsTest, CountsLargestFirstTiesByExtension) {
  // The counts are files, lines and bytes. The empty extension ties with .py on files and with .c
  // on lines.
  const std::vector<TallyTable::Row> rows = {
      {"", {1, 5, 7}}, {".c", {3, 5, 1}}, {".h", {3, 2, 9}}, {".py", {1, 9, 1}}};
  // Sorts a copy, so each check starts from the same rows; the brackets make the empty extension
  // visible.
  auto keys = [&](SortOrder order) {
    std::vector<TallyTable::Row> sorted = rows;
    SortRows(sorted, order);
    std::string out;
    for (const auto& row : sorted) out += "[" + row.first + "]";
    return out;
  };
  EXPECT_EQ(keys({SortKey::kExtension, false}), "[][.c][.h][.py]");
  EXPECT_EQ(keys({SortKey::kFiles, false}), "[.c][.h][][.py]");
  EXPECT_EQ(keys({SortKey::kLines, false}), "[.py][][.c][.h]");
  EXPECT_EQ(keys({SortKey::kBytes, false}), "[.h][][.c][.py]");
  EXPECT_EQ(keys({SortKey::kBytes, true}), "[.py][.c][][.h]");
  EXPECT_EQ(keys({SortKey::kExtension, true}), "[.py][.h][.c][]");
}

}  // namespace
}  // namespace zemb
