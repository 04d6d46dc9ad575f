#include "core/count_lf.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/line_counter.h"
#include "gtest/gtest.h"
#include "tests/system/fake_file_system.h"

namespace zemb {
namespace {

std::uint64_t NaiveCount(const std::string& s) {
  std::uint64_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Random bytes with many LFs and every other byte value, including the
// ones a carry in a word-at-a-time kernel would confuse with LF (0x0b, 0x8a).
std::string RandomBytes(std::mt19937& rng, std::size_t size) {
  std::string s(size, '\0');
  for (auto& c : s) {
    unsigned r = rng() % 8;
    c = r == 0 ? '\n' : r == 1 ? '\x0b' : r == 2 ? '\x8a' : static_cast<char>(rng());
  }
  return s;
}

TEST(CountLfTest, KernelsAgreeWithTheByteLoopAtEveryLengthAndOffset) {
  std::mt19937 rng(7);
  const std::string data = RandomBytes(rng, 40000 + 64);
  for (std::size_t offset = 0; offset < 33; ++offset) {
    // Past 16,256 bytes (127 rounds of 128) the AVX2 kernel sums its byte
    // counters and starts them again.
    for (std::size_t size : {0, 1, 7, 8, 9, 31, 32, 33, 127, 128, 129, 255,
                             1000, 4096, 16255, 16256, 16257, 16288, 40000}) {
      std::string piece = data.substr(offset, size);
      std::uint64_t expected = NaiveCount(piece);
      EXPECT_EQ(CountLfPortable(data.data() + offset, size), expected);
      if (CpuHasAvx2()) {
        EXPECT_EQ(CountLfAvx2(data.data() + offset, size), expected);
      }
      EXPECT_EQ(CountLf(data.data() + offset, size), expected);
    }
  }
}

TEST(CountLfTest, AllLfAndNoLf) {
  // Long runs of LF fill every counter a kernel keeps per byte lane.
  const std::string lf(100003, '\n');
  const std::string none(100003, 'x');
  EXPECT_EQ(CountLfPortable(lf.data(), lf.size()), 100003u);
  EXPECT_EQ(CountLf(lf.data(), lf.size()), 100003u);
  if (CpuHasAvx2()) {
    EXPECT_EQ(CountLfAvx2(lf.data(), lf.size()), 100003u);
    EXPECT_EQ(CountLfAvx2(none.data(), none.size()), 0u);
  }
  EXPECT_EQ(CountLfPortable(none.data(), none.size()), 0u);
  EXPECT_EQ(CountLf(none.data(), none.size()), 0u);
}

TEST(LineCounterTest, CountsLinesAsReadlinesWould) {
  struct Case {
    std::string content;
    std::int64_t lines;
  } cases[] = {
      {"", 0},           {"a\nb", 2},      {"a\n", 1},
      {"\n\n", 2},       {"a\r\nb\r\n", 2}, {"a\r\nb", 2},
      {"a\rb\rc", 1},    {"\r", 1},        {std::string("\0\0\n\0", 4), 2},
      {"no end", 1},
  };
  for (const Case& c : cases) {
    // Every split into two pieces gives the one-piece count.
    for (std::size_t cut = 0; cut <= c.content.size(); ++cut) {
      LineCounter counter;
      counter.Add(c.content.data(), cut);
      counter.Add(c.content.data() + cut, c.content.size() - cut);
      EXPECT_EQ(counter.lines(), c.lines) << c.content << " cut " << cut;
    }
  }
}

TEST(CountLinesTest, ReadsTheWholeFileInBlocks) {
  testing::FakeFileSystem fs;
  fs.AddFile("f", "one\ntwo\nthree");  // the fake hands out 3 bytes a read
  std::unique_ptr<ReadableFile> file;
  ASSERT_TRUE(fs.OpenForRead("f", &file).ok());
  ReadBuffer buffer(2);  // a block smaller than the fake's pieces, too
  std::int64_t lines = -1;
  ASSERT_TRUE(CountLines(*file, buffer, &lines).ok());
  EXPECT_EQ(lines, 3);
}

TEST(CountLinesTest, PassesOnReadFailuresAndInterrupts) {
  testing::FakeFileSystem fs;
  fs.AddFile("bad", "x\ny\n");
  fs.FailRead("bad", EIO);
  fs.AddFile("long", std::string(100, '\n'));
  ReadBuffer buffer;
  std::int64_t lines = -1;
  std::unique_ptr<ReadableFile> file;
  ASSERT_TRUE(fs.OpenForRead("bad", &file).ok());
  EXPECT_EQ(CountLines(*file, buffer, &lines).ToString(),
            "IOError: [Errno 5] Input/output error");
  ASSERT_TRUE(fs.OpenForRead("long", &file).ok());
  int polls = 0;
  auto poll = [](void* arg) { return ++*static_cast<int*>(arg) == 2; };
  EXPECT_EQ(CountLines(*file, buffer, &lines, poll, &polls).kind(),
            ErrorKind::kKeyboardInterrupt);
  EXPECT_EQ(lines, -1);
}

}  // namespace
}  // namespace zemb
