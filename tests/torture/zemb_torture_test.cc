// The zemb program end to end on the torture trees: typed at its prompt,
// each tree gets the report its files make, or the one-line failure the
// host would print, and the program neither crashes nor hangs.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <thread>

#include "gtest/gtest.h"
#include "system/posix_file_system.h"
#include "tests/torture/torture_support.h"
#include "tests/torture/torture_trees.h"

namespace zemb {
namespace {

using testing::RunZemb;
using testing::TortureTree;
using testing::ZembRun;
using Tally = std::map<std::string, std::vector<std::int64_t>>;

const std::string kHead =
    "Path Example : /struct/numbers/files/abc\n"
    "Enter the directory path seperated by comma(,):";
const std::string kBanner =
    "**********************************COMPLETED*************************************\n";

// The report's lines written out with printf, apart from the program's
// own formatting.
std::string Row(int sno, const std::string& key, std::int64_t files,
                std::int64_t lines, const std::string& size) {
  char line[512];
  std::snprintf(line, sizeof line, "%3d       *%-13s    %11ld       %11ld            %-11s\n",
                sno, key.c_str(), files, lines, size.c_str());
  return line;
}

std::string Block(const std::string& path, const std::string& base,
                  const std::vector<std::string>& rows, std::int64_t files,
                  std::int64_t lines, const std::string& size) {
  const std::string dbl = std::string(80, '=') + "\n";
  std::string out = "\nPath      :  " + path + "\nDirectory :  " + base + "\n" + dbl +
                    "S No.    Extension            No.of files         No.of lines"
                    "        File size  \n" +
                    dbl;
  for (const std::string& row : rows) out += row + std::string(80, '-') + "\n";
  char totals[256];
  std::snprintf(totals, sizeof totals, "          %-13s    %12ld       %11ld            %-11s\n",
                "Total  ", files, lines, size.c_str());
  return out + dbl + totals + dbl + "Time consumed X seconds\n" +
         std::string(80, '#') + "\n";
}

class ZembTortureTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_.tree().Dir(".io"); }
  ZembRun Run(const std::string& input, bool unprivileged = false) {
    ZembRun run = RunZemb(tree_.Path(".io"), input, tree_.root(), unprivileged);
    run.out = testing::MaskTimes(run.out);
    return run;
  }
  TortureTree tree_;
};

TEST_F(ZembTortureTest, ChainOfThreeThousandDirectories) {
  testing::BuildChain(tree_);
  // Typed relative to the working directory: level k holds
  // "d" + "/d" * (k - 1) + "/f.txt", counted while shorter than PATH_MAX.
  int reachable = 0;
  std::string dir = "d";
  for (int level = 1; level <= testing::kChainDepth; ++level, dir += "/d") {
    reachable += dir.size() + 6 < PATH_MAX;
  }
  ASSERT_GT(reachable, 2000);
  char size[32];
  std::snprintf(size, sizeof size, "%.1f KB", 2.0 * reachable / 1024);
  ZembRun run = Run("d\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kHead +
                         Block("d", "d", {Row(1, ".txt", reachable, reachable, size)},
                               reachable, reachable, size) +
                         kBanner);

  // The deepest directory, typed whole, is too long to exist.
  const std::string too_long = dir.substr(0, dir.size() - 2);
  run = Run(too_long + "\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kHead + "Given path  " + too_long + " does not exist\n" + kBanner);
}

TEST_F(ZembTortureTest, LinkCyclesAreCountedOnce) {
  testing::BuildCycles(tree_);
  ZembRun run = Run("t\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kHead +
                         Block("t", "t",
                               {Row(1, ".c", 5, 11, "22.0 bytes"),
                                Row(2, ".h", 4, 4, "8.0 bytes")},
                               9, 15, "30.0 bytes") +
                         kBanner);
}

// The expected report of a tree from the core's sequential walk of it
// (whose own events the walk tests pin down).
std::string ExpectedBlock(const TortureTree& tree, const std::string& typed) {
  PosixFileSystem fs;
  testing::WalkRecord walk = testing::RecordWalk(fs, tree.Path(typed), 1);
  std::vector<std::string> rows;
  std::int64_t files = 0, lines = 0, bytes = 0;
  for (const auto& [key, row] : walk.Tally()) {
    rows.push_back(Row(static_cast<int>(rows.size()) + 1, key, row[0], row[1],
                       std::to_string(row[2]) + ".0 bytes"));
    files += row[0];
    lines += row[1];
    bytes += row[2];
  }
  return Block(typed, typed, rows, files, lines, std::to_string(bytes) + ".0 bytes");
}

TEST_F(ZembTortureTest, LinksPipesSocketsAndDevices) {
  testing::BuildLinks(tree_);
  UniqueFd sock = testing::BuildSpecialFiles(tree_);
  ZembRun run = Run("r,links,s,r/broken\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kHead + ExpectedBlock(tree_, "r") + ExpectedBlock(tree_, "links") +
                         Block("s", "s", {Row(1, ".txt", 1, 1, "2.0 bytes")}, 1, 1,
                               "2.0 bytes") +
                         "Given path  r/broken does not exist\n" + kBanner);
  // Typed, a pipe or a device exists but is no directory; none is opened.
  for (const char* typed : {"s/fifo", "s/zero", "s/sock"}) {
    run = Run(std::string(typed) + "\n\n");
    EXPECT_EQ(run.exit_code, 1) << typed;
    EXPECT_EQ(run.out, kHead) << typed;
    EXPECT_EQ(run.err, "OSError: [Errno 20] Not a directory: '" + std::string(typed) + "'\n");
  }
}

TEST_F(ZembTortureTest, OddNamesAreReportedByteForByte) {
  testing::BuildOddNames(tree_);
  // Keys in the order of their bytes taken as unsigned; a key with a
  // newline keeps it in its row.
  ZembRun run = Run("o\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kHead +
                         Block("o", "o",
                               {Row(1, "", 2, 2, "4.0 bytes"), Row(2, ".", 1, 1, "2.0 bytes"),
                                Row(3, ".c", 2, 1, "2.0 bytes"),
                                Row(4, ".ctl", 1, 1, "2.0 bytes"),
                                Row(5, ".long", 1, 3, "3.0 bytes"),
                                Row(6, ".t\nxt", 1, 2, "4.0 bytes"),
                                Row(7, ".txt", 1, 1, "2.0 bytes"),
                                Row(8, ".\xc3\x28", 1, 1, "1.0 bytes")},
                               10, 12, "20.0 bytes") +
                         kBanner);
}

TEST_F(ZembTortureTest, LockedTreesAsAnUnprivilegedUser) {
  testing::BuildLocked(tree_);
  std::string why;
  if (!testing::ReachableUnprivileged(tree_.root(), &why)) GTEST_SKIP() << why;
  struct Case {
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"unsearchable,behind/inner\n\n", 0,
       kHead + Block("unsearchable", "unsearchable", {Row(1, ".txt", 1, 1, "2.0 bytes")}, 1,
                     1, "2.0 bytes") +
           "Given path  behind/inner does not exist\n" + kBanner,
       ""},
      {"unreadable\n\n", 1, kHead,
       "IOError: [Errno 13] Permission denied: 'unreadable/locked.txt'\n"},
      {"unlistable\n\n", 1, kHead,
       "OSError: [Errno 13] Permission denied: 'unlistable/sub'\n"},
      {"searchonly\n\n", 1, kHead, "OSError: [Errno 13] Permission denied: 'searchonly'\n"},
      {"locked_top\n\n", 1, kHead, "OSError: [Errno 13] Permission denied: 'locked_top'\n"},
  };
  for (const Case& c : cases) {
    ZembRun run = Run(c.input, /*unprivileged=*/true);
    if (testing::DropFailed(run)) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.input;
    EXPECT_EQ(run.out, c.out) << c.input;
    EXPECT_EQ(run.err, c.err) << c.input;
  }
}

// A file that grows while zemb counts it: the count is of a prefix of the
// file at some moment, the size that of the file when it was counted.
TEST_F(ZembTortureTest, FileThatGrowsWhileCounted) {
  std::string block;
  for (int i = 0; i < 32 * 1024; ++i) block += "x\n";  // 64 KiB
  std::string initial;
  for (int i = 0; i < 64; ++i) initial += block;       // 4 MiB
  tree_.tree().File("g/f.log", initial);
  const std::string path = tree_.Path("g/f.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The writer starts when zemb opens the file, so the two overlap.
  int opens = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, path.c_str(), IN_OPEN), 0);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> size{static_cast<std::int64_t>(initial.size())};
  std::thread writer([&] {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    (void)!::read(opens, event, sizeof event);
    while (!stop.load() && size.load() < 64 << 20) {
      if (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
        size += static_cast<std::int64_t>(block.size());
      }
    }
  });
  ZembRun run = Run("g\n\n");
  stop = true;
  // An open of our own wakes a writer still waiting for one.
  ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  writer.join();
  ::close(fd);
  ::close(opens);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  long files = 0, lines = 0;
  const std::size_t row = run.out.find("  1       *.log");
  ASSERT_NE(row, std::string::npos) << run.out;
  ASSERT_EQ(std::sscanf(run.out.c_str() + row, "  1       *.log %ld %ld", &files, &lines), 2);
  EXPECT_EQ(files, 1);
  EXPECT_GE(lines, static_cast<long>(initial.size() / 2));
  EXPECT_LE(lines, static_cast<long>(size.load() / 2));
}

}  // namespace
}  // namespace zemb
