#include "core/walker.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/extension_key.h"
#include "core/tally.h"
#include "gtest/gtest.h"
#include "system/posix_file_system.h"
#include "system/forwarding_file_system.h"
#include "tests/system/fake_file_system.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::FakeFileSystem;
using testing::ScopedTempTree;

// Writes down every effect of the walk, in order.
class RecordingObserver final : public WalkObserver {
 public:
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    events.push_back("file " + std::string(path) + " " +
                     std::to_string(lines) + " " + std::to_string(bytes));
    sites.push_back(site());
    return Status();
  }
  Status OnMissingDirectory(std::string_view path) override {
    events.push_back("missing " + std::string(path));
    sites.push_back(site());
    return Status();
  }
  Status OnSkipped(std::string_view path, const Status& status) override {
    events.push_back("skipped " + std::string(path) + " " + status.ToString());
    sites.push_back(site());
    return refuse_skips;
  }
  bool InterruptRequested() override { return --polls_left == 0; }

  std::vector<std::string> events;
  std::vector<WalkSite> sites;  // of each event
  int polls_left = -1;  // never reaches 0 unless set
  Status refuse_skips;  // what OnSkipped returns
};

using Events = std::vector<std::string>;

TEST(JoinPathTest, AddsOneSlashUnlessThereIsOne) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a//", "b"), "a//b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath(" a ", " b"), " a / b");
}

// How a walk runs: on the calling thread alone, or with workers.
struct WalkMode {
  const char* name;
  int threads;
  std::int64_t max_ahead;
  std::int64_t solo_entries = -1;
};

// Every walk runs five times: on the calling thread alone, and with four
// workers and listings that tell file types (as local file systems do),
// once free to run ahead and once held back at every directory (which
// the calling thread then lists itself or lets the workers have in walk
// order), and twice started on the calling thread and handed to the
// workers, before the first entry and after the third. All must give the
// same events in the same order, the same totals and failures.
class WalkerTest : public ::testing::TestWithParam<WalkMode> {
 protected:
  void SetUp() override { fs_.set_listing_hints(GetParam().threads > 1); }
  WalkOptions Options() const {
    WalkOptions options;
    options.threads = GetParam().threads;
    options.max_ahead = GetParam().max_ahead;
    options.solo_entries = GetParam().solo_entries;
    return options;
  }
  Status Count(const std::string& dir) {
    Walker walker(fs_, observer_, Options());
    return walker.CountDirectory(dir, &total_);
  }
  FakeFileSystem fs_;
  RecordingObserver observer_;
  std::optional<std::int64_t> total_ = -1;
};

TEST_P(WalkerTest, WalksDepthFirstInListingOrder) {
  fs_.AddDir("r")
      .AddFile("r/b.txt", "1\n2\n")
      .AddDir("r/sub")
      .AddFile("r/sub/x.c", "x")
      .AddDir("r/sub/empty")
      .AddFile("r/a.py", "")
      .AddOther("r/pipe")
      .AddDangling("r/broken")
      .AddFile("r/z", "\n\n\n");
  ASSERT_TRUE(Count("r").ok());
  EXPECT_EQ(total_, 6);
  EXPECT_EQ(observer_.events, (Events{"file r/b.txt 2 4", "file r/sub/x.c 1 1",
                                      "file r/a.py 0 0", "file r/z 3 3"}));
  // Pipes and dangling entries are never opened; every file is closed.
  for (const auto& call : fs_.calls()) {
    EXPECT_NE(call, "open r/pipe");
    EXPECT_NE(call, "open r/broken");
  }
  EXPECT_EQ(fs_.open_files(), 0);
}

TEST_P(WalkerTest, EmptyDirectoryAndDirectoryOfNothingCountZero) {
  fs_.AddDir("e").AddDir("o").AddDir("o/empty").AddOther("o/fifo");
  ASSERT_TRUE(Count("e").ok());
  EXPECT_EQ(total_, 0);
  ASSERT_TRUE(Count("o").ok());
  EXPECT_EQ(total_, 0);
  EXPECT_TRUE(observer_.events.empty());
}

TEST_P(WalkerTest, MissingDirectoryIsReportedWithNoTotal) {
  for (const std::string dir : {"nope", ""}) {
    observer_.events.clear();
    total_ = 5;
    ASSERT_TRUE(Count(dir).ok());
    EXPECT_FALSE(total_.has_value());
    EXPECT_EQ(observer_.events, Events{"missing " + dir});
  }
}

TEST_P(WalkerTest, FailuresStopTheWalkInWalkOrder) {
  // r: a.txt, d1/{b.txt, d2/{c.txt, d3 (unreadable)}, later.txt}, z.txt
  fs_.AddDir("r")
      .AddFile("r/a.txt", "a\n")
      .AddDir("r/d1")
      .AddFile("r/d1/b.txt", "b\n")
      .AddDir("r/d1/d2")
      .AddFile("r/d1/d2/c.txt", "c\n")
      .AddDir("r/d1/d2/d3")
      .AddFile("r/d1/d2/d3/never.txt", "")
      .AddFile("r/d1/later.txt", "")
      .AddFile("r/z.txt", "");
  fs_.FailList("r/d1/d2/d3", EACCES);
  Status s = Count("r");
  EXPECT_EQ(s.ToString(), "OSError: [Errno 13] Permission denied: 'r/d1/d2/d3'");
  EXPECT_EQ(observer_.events,
            (Events{"file r/a.txt 1 2", "file r/d1/b.txt 1 2",
                    "file r/d1/d2/c.txt 1 2"}));
}

TEST_P(WalkerTest, UnopenableOrUnreadableFileFailsAndIsNotRecorded) {
  fs_.AddDir("r").AddFile("r/ok", "").AddFile("r/locked", "x").AddFile("r/after", "");
  fs_.FailOpen("r/locked", EACCES);
  EXPECT_EQ(Count("r").ToString(),
            "IOError: [Errno 13] Permission denied: 'r/locked'");
  EXPECT_EQ(observer_.events, Events{"file r/ok 0 0"});

  FakeFileSystem fs;
  fs.AddDir("r").AddFile("r/bad", "x");
  fs.FailRead("r/bad", EIO);
  Walker walker(fs, observer_, Options());
  EXPECT_EQ(walker.CountDirectory("r", &total_).ToString(),
            "IOError: [Errno 5] Input/output error");
  EXPECT_EQ(fs.open_files(), 0);
}

TEST_P(WalkerTest, FilesOfAnUnsearchableDirectoryCountZero) {
  // Listed (the directory may be read) but neither status nor open can be
  // had (it may not be searched): neither directory nor file.
  fs_.AddDir("r").AddDir("r/noexec").AddFile("r/noexec/f.txt", "x\n");
  fs_.AddDir("r/noexec/sub").AddFile("r/ok.txt", "\n");
  fs_.FailStat("r/noexec/f.txt");
  fs_.FailOpen("r/noexec/f.txt", EACCES);
  fs_.FailStat("r/noexec/sub");
  ASSERT_TRUE(Count("r").ok());
  EXPECT_EQ(total_, 1);
  EXPECT_EQ(observer_.events, Events{"file r/ok.txt 1 1"});
}

TEST_P(WalkerTest, RegularFileAsDirectoryIsNotADirectory) {
  fs_.AddFile("f", "x\n");
  EXPECT_EQ(Count("f").ToString(), "OSError: [Errno 20] Not a directory: 'f'");
  EXPECT_TRUE(observer_.events.empty());
}

TEST_P(WalkerTest, LinkBackUpTheWalkPathCountsZero) {
  fs_.AddDir("r", 7)
      .AddFile("r/f.txt", "1\n")
      .AddDir("r/sub")
      .AddFile("r/sub/g.txt", "1\n2\n")
      .AddDirLink("r/sub/up", "r")
      .AddDirLink("r/sub/self", "r/sub");
  ASSERT_TRUE(Count("r").ok());
  EXPECT_EQ(total_, 3);
  EXPECT_EQ(observer_.events,
            (Events{"file r/f.txt 1 2", "file r/sub/g.txt 2 4"}));
}

TEST_P(WalkerTest, VanishedSubdirectoryIsReportedAndCountsZero) {
  fs_.AddDir("r").AddFile("r/a", "\n").AddDir("r/gone").AddFile("r/b", "\n");
  fs_.FailList("r/gone", ENOENT);  // it was a directory a moment ago
  ASSERT_TRUE(Count("r").ok());
  EXPECT_EQ(total_, 2);
  EXPECT_EQ(observer_.events,
            (Events{"file r/a 1 1", "missing r/gone", "file r/b 1 1"}));
  // The directory asked for by name had its own existence test: a listing
  // that then finds nothing is a failure, as the host would report it.
  FakeFileSystem fs;
  fs.AddDir("top");
  fs.FailList("top", ENOENT);
  Walker walker(fs, observer_, Options());
  EXPECT_EQ(walker.CountDirectory("top", &total_).error_number(), ENOENT);
}

TEST_P(WalkerTest, SizeIsTheStatusOfTheFileAfterReading) {
  fs_.AddDir("r").AddFile("r/grown", "ab\n");
  fs_.SetReportedSize("r/grown", 99);
  ASSERT_TRUE(Count("r").ok());
  EXPECT_EQ(observer_.events, Events{"file r/grown 1 99"});
}

TEST_P(WalkerTest, FilesEndOnlyWhereAReadReturnsNothing) {
  // Pseudo-files (/proc) say 0 bytes, or fewer than they hold, and hand
  // out their content a piece per read: every piece counts.
  std::string content;
  for (int i = 0; i < 1000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string size = std::to_string(content.size());
  fs_.set_read_piece(100);
  fs_.AddDir("p")
      .AddFile("p/zero", content)
      .AddFile("p/smaller", content)
      .AddFile("p/exact", content)
      .AddFile("p/open", content + "tail");
  fs_.SetReportedSize("p/zero", 0);
  fs_.SetReportedSize("p/smaller", 150);
  fs_.SetReportedSize("p/open", 0);
  ASSERT_TRUE(Count("p").ok());
  EXPECT_EQ(total_, 4001);
  EXPECT_EQ(observer_.events,
            (Events{"file p/zero 1000 0", "file p/smaller 1000 150",
                    "file p/exact 1000 " + size, "file p/open 1001 0"}));
  EXPECT_EQ(fs_.open_files(), 0);
}

TEST_P(WalkerTest, InterruptStopsTheWalk) {
  fs_.AddDir("r").AddFile("r/a", "").AddFile("r/b", "").AddFile("r/c", "");
  observer_.polls_left = 3;
  EXPECT_EQ(Count("r").kind(), ErrorKind::kKeyboardInterrupt);
  EXPECT_LT(observer_.events.size(), 3u);
}

TEST_P(WalkerTest, CountItemByKindOfPath) {
  fs_.AddDir("d").AddFile("d/x", "1\n2").AddFile("f.txt", "a\nb\nc\n");
  fs_.AddOther("pipe").AddDir("gone");
  fs_.FailList("gone", ENOENT);
  Walker walker(fs_, observer_, Options());
  struct Case {
    std::string path;
    std::optional<std::int64_t> count;
  } cases[] = {{"d", 2}, {"f.txt", 3}, {"pipe", 0}, {"none", 0}, {"gone", {}}};
  for (const Case& c : cases) {
    std::optional<std::int64_t> count = -1;
    ASSERT_TRUE(walker.CountItem(c.path, &count).ok()) << c.path;
    EXPECT_EQ(count, c.count) << c.path;
  }
  EXPECT_EQ(observer_.events,
            (Events{"file d/x 2 3", "file f.txt 3 6", "missing gone"}));
}

TEST_P(WalkerTest, ManyFilesAndDirectoriesKeepWalkOrder) {
  // Wide and deep enough that the workers run well ahead of the consumer.
  fs_.AddDir("w");
  Events expected;
  for (int d = 0; d < 20; ++d) {
    std::string dir = "w/d" + std::to_string(d);
    fs_.AddDir(dir);
    for (int f = 0; f < 50; ++f) {
      std::string file = dir + "/f" + std::to_string(f) + ".txt";
      std::string content(static_cast<std::size_t>(f % 7), '\n');
      fs_.AddFile(file, content);
      expected.push_back("file " + file + " " + std::to_string(f % 7) + " " +
                         std::to_string(f % 7));
    }
    fs_.AddDir(dir + "/deeper").AddFile(dir + "/deeper/z", "z");
    expected.push_back("file " + dir + "/deeper/z 1 1");
  }
  fs_.AddDir("w/d7/deeper/locked");
  fs_.FailList("w/d7/deeper/locked", EACCES);
  ASSERT_EQ(Count("w").ToString(),
            "OSError: [Errno 13] Permission denied: 'w/d7/deeper/locked'");
  // Exactly the files before the failure, in order.
  Events before(expected.begin(), expected.begin() + 7 * 51 + 51);
  EXPECT_EQ(observer_.events, before);
  EXPECT_EQ(fs_.open_files(), 0);
}

TEST_P(WalkerTest, LargeFilesCountedInChunksGiveTheSameCount) {
  fs_.set_read_piece(1 << 20);
  std::string big;
  for (int i = 0; i < 100000; ++i) big += (i % 3 == 0) ? "line\n" : "xy";
  big += "tail";
  fs_.AddDir("c").AddFile("c/big.log", big).AddFile("c/ends.log", big + "\n");
  WalkOptions options = Options();
  options.chunk_threshold = 1;  // every file with a full first block
  options.chunk_bytes = 12345;
  Walker walker(fs_, observer_, options);
  ASSERT_TRUE(walker.CountDirectory("c", &total_).ok());
  std::int64_t lf = std::count(big.begin(), big.end(), '\n');
  const std::string size = std::to_string(big.size());
  const std::string size1 = std::to_string(big.size() + 1);
  EXPECT_EQ(observer_.events,
            (Events{"file c/big.log " + std::to_string(lf + 1) + " " + size,
                    "file c/ends.log " + std::to_string(lf + 1) + " " + size1}));
  EXPECT_EQ(fs_.open_files(), 0);
}

// Sees every block of every file: skips a file holding a NUL, and tells how
// many bytes it was fed and how many of them were 'x'.
class ByteScanner final : public ContentScanner {
 public:
  void Begin(std::string_view path) override {
    facts_ = ContentFacts{};
    facts_.group = path.ends_with(".c") ? 1 : 0;
  }
  bool Feed(const char* data, std::size_t size) override {
    std::string_view block(data, size);
    facts_.code += static_cast<std::int64_t>(size);
    facts_.comment += std::count(block.begin(), block.end(), 'x');
    if (block.find('\0') != std::string_view::npos) facts_.skip = true;
    return !facts_.skip;
  }
  ContentFacts Finish() override { return facts_; }

 private:
  ContentFacts facts_;
};

class ByteScanners final : public ContentScannerFactory {
 public:
  std::unique_ptr<ContentScanner> NewScanner() const override {
    return std::make_unique<ByteScanner>();
  }
};

// Asks for subtotals, which a walk with a scanner never gives: each file
// comes on its own, with its facts.
class ScanRecorder final : public WalkObserver {
 public:
  bool TakesSubtotals() override { return true; }
  Status OnFile(std::string_view path, std::int64_t, std::int64_t) override {
    events.push_back("unscanned " + std::string(path));
    return Status();
  }
  Status OnScannedFile(std::string_view path, std::int64_t lines,
                       std::int64_t bytes, const ContentFacts& f) override {
    events.push_back(std::string(path) + " " + std::to_string(lines) + " " +
                     std::to_string(bytes) + (f.skip ? " skip" : "") + " g" +
                     std::to_string(f.group) + " " + std::to_string(f.code) +
                     " " + std::to_string(f.comment));
    return Status();
  }
  Status OnMissingDirectory(std::string_view) override { return Status(); }
  Events events;
};

TEST_P(WalkerTest, ScannerSeesEveryBlockOfEveryFileInWalkOrder) {
  fs_.set_read_piece(3);  // many blocks a file
  std::string big(40000, 'x');
  big += "\n";
  fs_.AddDir("s")
      .AddFile("s/a.c", "xx\nyx\n")
      .AddFile("s/bin", std::string("ab\0cd\nef\n", 9))
      .AddDir("s/sub")
      .AddFile("s/sub/e", "")
      .AddFile("s/sub/big.c", big)
      .AddOther("s/pipe")
      .AddFile("s/z", "x");
  WalkOptions options = Options();
  ByteScanners scanners;
  options.scanner = &scanners;
  options.chunk_threshold = 1;  // never chunked with a scanner
  options.chunk_bytes = 100;
  ScanRecorder recorder;
  Walker walker(fs_, recorder, options);
  ASSERT_TRUE(walker.CountDirectory("s", &total_).ok());
  // The binary file was read no further than the block with its NUL, and
  // its lines are in no sum.
  EXPECT_EQ(recorder.events,
            (Events{"s/a.c 2 6 g1 6 3", "s/bin 0 9 skip g0 3 0",
                    "s/sub/e 0 0 g0 0 0", "s/sub/big.c 1 40001 g1 40001 40000",
                    "s/z 1 1 g0 1 1"}));
  EXPECT_EQ(total_, 4);
  EXPECT_EQ(fs_.open_files(), 0);

  // An observer that does not look at the facts records what is not skipped.
  Walker plain(fs_, observer_, options);
  ASSERT_TRUE(plain.CountDirectory("s", &total_).ok());
  EXPECT_EQ(observer_.events,
            (Events{"file s/a.c 2 6", "file s/sub/e 0 0",
                    "file s/sub/big.c 1 40001", "file s/z 1 1"}));

  // A file larger than a block, read in full blocks, is not shared in
  // chunks either: its scanner sees all of it.
  fs_.set_read_piece(1 << 20);
  fs_.AddDir("l").AddFile("l/huge.c", std::string(600000, 'x'));
  recorder.events.clear();
  Walker large(fs_, recorder, options);
  ASSERT_TRUE(large.CountDirectory("l", &total_).ok());
  EXPECT_EQ(recorder.events, (Events{"l/huge.c 1 600000 g1 600000 600000"}));
}

// What keep_going skips: every kind of item failure, on every path of the
// walk (a file the listing says is regular, one that needs a status, a
// sub-directory, a tree walked on the calling thread), each in its place.
TEST_P(WalkerTest, KeepGoingSkipsWhatCannotBeReadAndWalksOn) {
  fs_.AddDir("r")
      .AddFile("r/a.txt", "1\n")
      .AddFile("r/locked", "x\n")
      .AddDir("r/d")
      .AddDir("r/d/noread")
      .AddFile("r/d/noread/never.txt", "\n")
      .AddFile("r/d/bad", "x\n")
      .AddFile("r/d/b.txt", "b\n")
      .AddDir("r/noexec")
      .AddFile("r/noexec/f.txt", "x\n")
      .AddDir("r/proc")
      .AddFile("r/proc/status", "x\n")
      .AddDir("r/proc/fdinfo")
      .AddFile("r/proc/p.txt", "p\n")
      .AddFile("r/z.txt", "\n\n\n");
  fs_.FailOpen("r/locked", EACCES);
  fs_.FailList("r/d/noread", EACCES);
  fs_.FailRead("r/d/bad", EIO);
  // Neither status nor open: counts 0 as without keep_going, unreported.
  fs_.FailStat("r/noexec/f.txt");
  fs_.FailOpen("r/noexec/f.txt", EACCES);
  fs_.SetThreadDependent("r/proc");
  fs_.FailRead("r/proc/status", EACCES);
  fs_.FailList("r/proc/fdinfo", EPERM);
  WalkOptions options = Options();
  options.keep_going = true;
  Walker walker(fs_, observer_, options);
  ASSERT_TRUE(walker.CountDirectory("r", &total_).ok());
  EXPECT_EQ(total_, 6);
  EXPECT_EQ(
      observer_.events,
      (Events{"file r/a.txt 1 2",
              "skipped r/locked IOError: [Errno 13] Permission denied: "
              "'r/locked'",
              "skipped r/d/noread OSError: [Errno 13] Permission denied: "
              "'r/d/noread'",
              "skipped r/d/bad IOError: [Errno 5] Input/output error",
              "file r/d/b.txt 1 2",
              "skipped r/proc/status IOError: [Errno 13] Permission denied",
              "skipped r/proc/fdinfo OSError: [Errno 1] Operation not "
              "permitted: 'r/proc/fdinfo'",
              "file r/proc/p.txt 1 2", "file r/z.txt 3 3"}));
  EXPECT_EQ(fs_.open_files(), 0);

  // A file asked for by itself is skipped the same way.
  observer_.events.clear();
  std::optional<std::int64_t> count = -1;
  ASSERT_TRUE(walker.CountItem("r/d/bad", &count).ok());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(observer_.events,
            Events{"skipped r/d/bad IOError: [Errno 5] Input/output error"});
}

TEST_P(WalkerTest, KeepGoingStillStopsAtWhatIsNoItemsFault) {
  struct Case {
    std::string name;
    std::string dir;  // counted
    int open_errno;   // of r/f
    int list_errno;   // of r/d
    int top_errno;    // of r
    Status refuse;    // the observer's answer to a skip
    std::string status;
    Events events;
    std::optional<std::int64_t> total;
  } cases[] = {
      {"descriptors run out",
       "r",
       EMFILE,
       0,
       0,
       {},
       "IOError: [Errno 24] Too many open files: 'r/f'",
       {"file r/a.txt 1 2", "file r/d/x 1 1"},
       -1},
      {"system file table full",
       "r",
       ENFILE,
       0,
       0,
       {},
       "IOError: [Errno 23] Too many open files in system: 'r/f'",
       {"file r/a.txt 1 2", "file r/d/x 1 1"},
       -1},
      {"memory runs out",
       "r",
       0,
       ENOMEM,
       0,
       {},
       "OSError: [Errno 12] Cannot allocate memory: 'r/d'",
       {"file r/a.txt 1 2"},
       -1},
      {"observer refuses",
       "r",
       EACCES,
       0,
       0,
       Status::IOErrorNoPath(EPIPE),
       "IOError: [Errno 32] Broken pipe",
       {"file r/a.txt 1 2", "file r/d/x 1 1",
        "skipped r/f IOError: [Errno 13] Permission denied: 'r/f'"},
       -1},
      {"no directory given",
       "r/a.txt",
       0,
       0,
       0,
       {},
       "OSError: [Errno 20] Not a directory: 'r/a.txt'",
       {},
       -1},
      // The directory given but unreadable is an item like any other.
      {"top unlistable",
       "r",
       0,
       0,
       EACCES,
       {},
       "OK",
       {"skipped r OSError: [Errno 13] Permission denied: 'r'"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    fs.set_listing_hints(GetParam().threads > 1);
    fs.AddDir("r")
        .AddFile("r/a.txt", "1\n")
        .AddDir("r/d")
        .AddFile("r/d/x", "x")
        .AddFile("r/f", "f\n")
        .AddFile("r/z.txt", "\n");
    if (c.open_errno != 0) fs.FailOpen("r/f", c.open_errno);
    if (c.list_errno != 0) fs.FailList("r/d", c.list_errno);
    if (c.top_errno != 0) fs.FailList("r", c.top_errno);
    RecordingObserver observer;
    observer.refuse_skips = c.refuse;
    WalkOptions options = Options();
    options.keep_going = true;
    Walker walker(fs, observer, options);
    std::optional<std::int64_t> total = -1;
    EXPECT_EQ(walker.CountDirectory(c.dir, &total).ToString(), c.status);
    EXPECT_EQ(observer.events, c.events);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(fs.open_files(), 0);
  }
}

TEST_P(WalkerTest, KeepGoingKeepsWalkOrderInAWideTree) {
  // Skips all over a tree wide and deep enough that the workers run well
  // ahead of the consumer: they must come out in their places.
  fs_.AddDir("w");
  Events expected;
  std::int64_t total = 0;
  for (int d = 0; d < 20; ++d) {
    std::string dir = "w/d" + std::to_string(d);
    fs_.AddDir(dir);
    for (int f = 0; f < 40; ++f) {
      std::string file = dir + "/f" + std::to_string(f) + ".txt";
      fs_.AddFile(file, std::string(static_cast<std::size_t>(f % 5), '\n'));
      if ((d + f) % 9 == 0) {
        fs_.FailOpen(file, EACCES);
        expected.push_back("skipped " + file +
                           " IOError: [Errno 13] Permission denied: '" + file +
                           "'");
      } else if ((d * f) % 13 == 7) {
        fs_.FailRead(file, EIO);
        expected.push_back("skipped " + file +
                           " IOError: [Errno 5] Input/output error");
      } else {
        expected.push_back("file " + file + " " + std::to_string(f % 5) + " " +
                           std::to_string(f % 5));
        total += f % 5;
      }
    }
    fs_.AddDir(dir + "/deeper").AddFile(dir + "/deeper/z", "z");
    if (d % 3 == 1) {
      fs_.FailList(dir + "/deeper", EACCES);
      expected.push_back("skipped " + dir +
                         "/deeper OSError: [Errno 13] Permission denied: '" +
                         dir + "/deeper'");
    } else {
      expected.push_back("file " + dir + "/deeper/z 1 1");
      total += 1;
    }
  }
  WalkOptions options = Options();
  options.keep_going = true;
  Walker walker(fs_, observer_, options);
  ASSERT_TRUE(walker.CountDirectory("w", &total_).ok());
  EXPECT_EQ(observer_.events, expected);
  EXPECT_EQ(total_, total);
  EXPECT_EQ(fs_.open_files(), 0);
}

// Tallies by key as the dialogue does, from each file or from subtotals,
// and writes the whole table down at every other event and at the end.
class TallyTranscript final : public WalkObserver {
 public:
  explicit TallyTranscript(bool subtotals) : subtotals_(subtotals) {}
  bool TakesSubtotals() override { return subtotals_; }
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    table_.Record(ExtensionKey(path), lines, bytes);
    return Status();
  }
  Status OnFileSubtotals(const KeySubtotal* rows, std::size_t count) override {
    EXPECT_TRUE(subtotals_);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_GT(rows[i].entry.files, 0);
      table_.Merge(rows[i].key, rows[i].entry);
    }
    return Status();
  }
  Status OnMissingDirectory(std::string_view path) override {
    Note("missing " + std::string(path));
    return Status();
  }
  Status OnSkipped(std::string_view path, const Status& status) override {
    Note("skipped " + std::string(path) + " " + status.ToString());
    return Status();
  }
  void Note(const std::string& event) {
    std::string line = event + " |";
    for (const auto& [key, entry] : table_.SortedRows()) {
      line += " '" + key + "' " + std::to_string(entry.files) + " " +
              std::to_string(entry.lines) + " " + std::to_string(entry.bytes);
    }
    events.push_back(line);
  }

  Events events;

 private:
  const bool subtotals_;
  TallyTable table_;
};

TEST_P(WalkerTest, SubtotalsGiveTheTalliesOfEachFileAtEveryEvent) {
  // Runs of files of a few keys between sub-directories, missing and
  // skipped entries, ended by a failure that skipping does not cover.
  fs_.AddDir("t");
  const char* const names[] = {"a.c", "b.h", "c.c", "Makefile", "d.txt ", ".rc"};
  for (int d = 0; d < 12; ++d) {
    const std::string dir = "t/d" + std::to_string(d);
    fs_.AddDir(dir);
    for (int f = 0; f < 30; ++f) {
      const std::string file = dir + "/" + std::to_string(f) + names[f % 6];
      fs_.AddFile(file, std::string(static_cast<std::size_t>(f % 4), '\n'));
      if ((d + f) % 11 == 3) fs_.FailOpen(file, EACCES);
      if (f % 10 == 5) fs_.AddDir(dir + "/s" + std::to_string(f));
      if (f % 10 == 5 && d % 4 == 1) {
        fs_.FailList(dir + "/s" + std::to_string(f), ENOENT);
      }
      if (f == 15) fs_.AddFile(dir + "/s15/in.c", "1\n2\n");
    }
  }
  fs_.AddDir("t/z").AddFile("t/z/last.c", "\n");
  fs_.FailOpen("t/d9/22d.txt ", ENOMEM);
  WalkOptions options = Options();
  options.keep_going = true;
  TallyTranscript each(false);
  TallyTranscript summed(true);
  for (TallyTranscript* observer : {&each, &summed}) {
    Walker walker(fs_, *observer, options);
    EXPECT_EQ(walker.CountDirectory("t", &total_).ToString(),
              "IOError: [Errno 12] Cannot allocate memory: 't/d9/22d.txt '");
    observer->Note("end");
  }
  EXPECT_GT(each.events.size(), 20u);
  EXPECT_EQ(summed.events, each.events);
  EXPECT_EQ(fs_.open_files(), 0);
}

TEST(WalkerHandOverTest, AnyPointOfHandOverGivesTheSequentialWalk) {
  // A walk started on the calling thread and handed to the workers after
  // k entries, for every k: the taken levels' listings, sums and runs of
  // files carry over, with files and subtotals alike.
  FakeFileSystem fs;
  fs.set_listing_hints(true);
  fs.AddDir("t");
  const char* const names[] = {"a.c", "b.h", "Makefile", ".rc"};
  for (int d = 0; d < 5; ++d) {
    const std::string dir = "t/d" + std::to_string(d);
    fs.AddDir(dir);
    for (int f = 0; f < 8; ++f) {
      const std::string file = dir + "/" + std::to_string(f) + names[f % 4];
      fs.AddFile(file, std::string(static_cast<std::size_t>(f % 3), '\n'));
      if (f % 4 == 1) {
        const std::string sub = dir + "/s" + std::to_string(f);
        fs.AddDir(sub).AddFile(sub + "/in.c", "1\n2\n");
        if (d == 3) fs.FailList(sub, ENOENT);  // vanished: missing
      }
    }
  }
  fs.AddFile("t/last.txt", "\n");
  auto walk = [&](WalkObserver& observer, int threads, std::int64_t solo) {
    WalkOptions options;
    options.threads = threads;
    options.solo_entries = solo;
    Walker walker(fs, observer, options);
    std::optional<std::int64_t> total;
    Status s = walker.CountDirectory("t", &total);
    return s.ToString() + " " + std::to_string(total.value_or(-1));
  };
  RecordingObserver sequential;
  const std::string expected = walk(sequential, 1, -1);
  TallyTranscript sequential_sums(true);
  walk(sequential_sums, 1, -1);
  sequential_sums.Note("end");
  ASSERT_GT(sequential.events.size(), 40u);
  const auto entries = static_cast<std::int64_t>(2 * sequential.events.size());
  for (std::int64_t k = 0; k <= entries; ++k) {
    RecordingObserver files;
    EXPECT_EQ(walk(files, 4, k), expected) << k;
    EXPECT_EQ(files.events, sequential.events) << k;
    EXPECT_EQ(files.sites, sequential.sites) << k;
    TallyTranscript sums(true);
    EXPECT_EQ(walk(sums, 4, k), expected) << k;
    sums.Note("end");
    EXPECT_EQ(sums.events, sequential_sums.events) << k;
  }
  EXPECT_EQ(fs.open_files(), 0);
}

// Sites: (depth below the walked path, listing or entry).
constexpr WalkSite Listing(int depth) { return WalkSite{depth, true}; }
constexpr WalkSite Entry(int depth) { return WalkSite{depth, false}; }

TEST_P(WalkerTest, EventsAndFailuresSayWhereTheyHappened) {
  // r: a.txt, d1/{b.txt, gone (vanished), d2/{c.txt, bad}}, z.txt
  fs_.AddDir("r")
      .AddFile("r/a.txt", "a\n")
      .AddDir("r/d1")
      .AddFile("r/d1/b.txt", "")
      .AddDir("r/d1/gone")
      .AddDir("r/d1/d2")
      .AddFile("r/d1/d2/c.txt", "")
      .AddFile("r/d1/d2/bad", "x")
      .AddFile("r/z.txt", "");
  fs_.FailList("r/d1/gone", ENOENT);
  struct Case {
    const char* fail;  // what fails: "open" r/d1/d2/bad, "list" r/d1/d2
    std::size_t events;
    WalkSite failed_at;
  } cases[] = {{"open", 4, Entry(3)}, {"list", 3, Listing(2)}};
  for (const Case& c : cases) {
    if (std::string(c.fail) == "open") fs_.FailOpen("r/d1/d2/bad", EACCES);
    if (std::string(c.fail) == "list") fs_.FailList("r/d1/d2", EACCES);
    observer_ = RecordingObserver();
    Walker walker(fs_, observer_, Options());
    EXPECT_FALSE(walker.CountDirectory("r", &total_).ok()) << c.fail;
    const std::vector<WalkSite> all = {Entry(1), Entry(2), Listing(2),
                                       Entry(3)};
    EXPECT_EQ(observer_.sites,
              std::vector<WalkSite>(all.begin(), all.begin() + c.events))
        << c.fail;
    EXPECT_EQ(walker.failure().site, c.failed_at) << c.fail;
    EXPECT_FALSE(walker.failure().depth_limit);
  }
  // A file counted as the item itself is at the walked path.
  Walker walker(fs_, observer_, Options());
  fs_.FailOpen("r/z.txt", EACCES);
  std::optional<std::int64_t> count;
  EXPECT_FALSE(walker.CountItem("r/z.txt", &count).ok());
  EXPECT_EQ(walker.failure().site, Entry(0));
}

TEST_P(WalkerTest, DepthLimitStopsTheWalkAtTheFirstDirectoryTooDeep) {
  // r/d1/d2/d3, a file at each level, and a failure after the deep part.
  fs_.AddDir("r")
      .AddFile("r/f", "")
      .AddDir("r/d1")
      .AddFile("r/d1/f", "")
      .AddDir("r/d1/d2")
      .AddFile("r/d1/d2/f", "")
      .AddDir("r/d1/d2/d3")
      .AddFile("r/d1/d2/d3/f", "")
      .AddFile("r/later", "");
  fs_.FailOpen("r/later", EACCES);
  WalkOptions options = Options();
  options.depth_limit = 2;
  Walker walker(fs_, observer_, options);
  EXPECT_FALSE(walker.CountDirectory("r", &total_).ok());
  EXPECT_TRUE(walker.failure().depth_limit);
  EXPECT_EQ(walker.failure().path, "r/d1/d2/d3");
  EXPECT_EQ(walker.failure().site, Listing(3));
  EXPECT_EQ(observer_.events,
            (Events{"file r/f 0 0", "file r/d1/f 0 0", "file r/d1/d2/f 0 0"}));

  // Deep enough: the walk goes on to the failure after it.
  options.depth_limit = 3;
  observer_ = RecordingObserver();
  Walker deep_enough(fs_, observer_, options);
  EXPECT_EQ(deep_enough.CountDirectory("r", &total_).ToString(),
            "IOError: [Errno 13] Permission denied: 'r/later'");
  EXPECT_FALSE(deep_enough.failure().depth_limit);
  EXPECT_EQ(deep_enough.failure().site, Entry(1));
}

TEST_P(WalkerTest, DirectoriesOnTheCallersWalkPathCountZero) {
  fs_.AddDir("r", 7)
      .AddFile("r/f.txt", "1\n")
      .AddDir("r/sub")
      .AddFile("r/sub/g.txt", "1\n2\n")
      .AddDirLink("r/sub/up", "r");
  WalkOptions options = Options();
  options.walk_path = {DirectoryId::Of(fs_.Stat("r"))};
  Walker walker(fs_, observer_, options);
  ASSERT_TRUE(walker.CountDirectory("r/sub", &total_).ok());
  EXPECT_EQ(total_, 2);
  EXPECT_EQ(observer_.events, Events{"file r/sub/g.txt 2 4"});
  // As an item, such a directory is not entered at all.
  std::optional<std::int64_t> count;
  ASSERT_TRUE(walker.CountItem("r", &count).ok());
  EXPECT_EQ(count, 0);
  // The walked directory itself is listed, as its caller asked; the link
  // back to it still counts 0.
  ASSERT_TRUE(walker.CountDirectory("r", &total_).ok());
  EXPECT_EQ(total_, 3);
}

// Looks at each file's first 8 bytes only, like the binary-file test:
// skips a file with a NUL among them, and records the bytes it was fed.
class PrefixScanners final : public ContentScannerFactory {
 public:
  class Scanner final : public ContentScanner {
   public:
    explicit Scanner(std::atomic<std::int64_t>& fed) : fed_(fed) {}
    void Begin(std::string_view) override { skip_ = false; }
    bool Feed(const char* data, std::size_t size) override {
      fed_ += static_cast<std::int64_t>(size);
      skip_ = std::string_view(data, size).substr(0, 8).find('\0') !=
              std::string_view::npos;
      return !skip_;
    }
    ContentFacts Finish() override {
      ContentFacts facts;
      facts.skip = skip_;
      return facts;
    }

   private:
    std::atomic<std::int64_t>& fed_;
    bool skip_ = false;
  };
  std::unique_ptr<ContentScanner> NewScanner() const override {
    return std::make_unique<Scanner>(fed);
  }
  std::size_t prefix_bytes() const override { return 8; }
  mutable std::atomic<std::int64_t> fed{0};
};

TEST_P(WalkerTest, ScannerOfAPrefixKeepsSubtotalsAndChunks) {
  // A large file is shared in chunks once its first block is scanned, and
  // a skipped file is in no subtotal, whether the walk sums or not.
  fs_.set_read_piece(1 << 20);
  std::string big;
  while (big.size() < 3 * ReadBuffer::kDefaultSize) {
    big += (big.size() % 3 == 0) ? "line\n" : "xy";
  }
  fs_.AddDir("p")
      .AddFile("p/a.c", "1\n2\n")
      .AddFile("p/bin.c", std::string("ab\0c\n\n", 6))
      .AddFile("p/big.c", big)
      .AddDir("p/sub")
      .AddFile("p/sub/x.c", "x\n")
      .AddFile("p/sub/late.c", std::string(20, 'y') + std::string("\0\n", 2))
      .AddFile("p/z.txt", "z");
  WalkOptions options = Options();
  options.chunk_threshold = 1;
  options.chunk_bytes = 4000;
  const std::int64_t lf =
      std::count(big.begin(), big.end(), '\n') + (big.back() != '\n');
  std::vector<std::vector<std::string>> transcripts;
  for (bool subtotals : {false, true}) {
    PrefixScanners scanners;
    options.scanner = &scanners;
    TallyTranscript observer(subtotals);
    Walker walker(fs_, observer, options);
    ASSERT_TRUE(walker.CountDirectory("p", &total_).ok());
    observer.Note("end");
    EXPECT_EQ(total_, 2 + lf + 1 + 1 + 1);
    transcripts.push_back(observer.events);
    // The small files whole, the big one's first block: its rest went to
    // chunks, which no scanner sees.
    EXPECT_EQ(scanners.fed.load(),
              static_cast<std::int64_t>(4 + 6 + ReadBuffer::kDefaultSize + 2 +
                                        22 + 1));
  }
  EXPECT_EQ(transcripts[1], transcripts[0]);
  EXPECT_EQ(transcripts[0].back(),
            "end | '.c' 4 " + std::to_string(2 + lf + 1 + 1) + " " +
                std::to_string(4 + big.size() + 2 + 22) + " '.txt' 1 1 1");
  EXPECT_EQ(fs_.open_files(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SequentialAndParallel, WalkerTest,
    ::testing::Values(WalkMode{"Sequential", 1, WalkOptions().max_ahead},
                      WalkMode{"Parallel", 4, WalkOptions().max_ahead},
                      WalkMode{"ParallelHeldBack", 4, 0},
                      WalkMode{"HandedOverAtOnce", 4, WalkOptions().max_ahead,
                               0},
                      WalkMode{"HandedOverAfterThree", 4, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A FileSystem in front of another whose listings of the directories
// below "w/" are counted while they run; the first of them holds until a
// second is under way (or a long while has passed, to fail rather than
// hang): how many a walk has under way at once.
class ListingOverlap final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Status ListDirectoryEntries(const std::string& path,
                              std::vector<DirEntry>* entries) override {
    if (path.rfind("w/", 0) != 0) {
      return base().ListDirectoryEntries(path, entries);
    }
    const int now = in_flight_.fetch_add(1) + 1;
    int most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    if (!held_.exchange(true)) {
      for (int i = 0; i < 3000 && most_.load() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    Status s = base().ListDirectoryEntries(path, entries);
    in_flight_.fetch_sub(1);
    return s;
  }
  int most() const { return most_.load(); }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
  std::atomic<bool> held_{false};
};

// A directory with more sub-directories than the walk may run ahead: the
// consumer holds its entries anyway, so they do not count, and the workers
// list the sub-directories side by side instead of one at a time.
TEST(WalkerWindowTest, DirectoryWiderThanTheWindowIsListedInParallel) {
  FakeFileSystem fake;
  fake.set_listing_hints(true);
  fake.AddDir("w");
  for (int i = 0; i < 64; ++i) {
    const std::string dir = "w/s" + std::to_string(100 + i);
    fake.AddDir(dir).AddFile(dir + "/f.txt", "1\n");
  }
  ListingOverlap fs(fake);
  RecordingObserver observer;
  WalkOptions options;
  options.threads = 4;
  options.max_ahead = 4;
  Walker walker(fs, observer, options);
  std::optional<std::int64_t> total;
  ASSERT_TRUE(walker.CountDirectory("w", &total).ok());
  EXPECT_EQ(total, 64);
  EXPECT_EQ(observer.events.size(), 64u);
  EXPECT_GE(fs.most(), 2);
}

// The same rules on a real tree: links are followed, odd entries are
// skipped without being opened.
class WalkerOnDiskTest : public ::testing::TestWithParam<int> {};

TEST_P(WalkerOnDiskTest, FollowsLinksAndSkipsSpecialFiles) {
  ScopedTempTree tree;
  tree.File("r/real/a.txt", "1\n2\n");
  tree.Symlink("r/link1", "real");
  tree.Symlink("r/link2", "real");     // both links are walked
  tree.Symlink("r/file.md", "real/a.txt");  // key from the link's own name
  tree.Symlink("r/real/loop", "..");   // back up the walk path: skipped
  tree.Symlink("r/broken", "nowhere");
  tree.Symlink("r/null", "/dev/null");
  tree.Symlink("r/zero", "/dev/zero");
  tree.Fifo("r/fifo");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock_path = tree.Path("r/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);

  PosixFileSystem fs;
  RecordingObserver observer;
  WalkOptions options;
  options.threads = GetParam();
  Walker walker(fs, observer, options);
  std::optional<std::int64_t> total;
  ASSERT_TRUE(walker.CountDirectory(tree.Path("r") + "/", &total).ok());
  ::close(sock);
  EXPECT_EQ(total, 8);
  std::vector<std::string> events = observer.events;
  std::sort(events.begin(), events.end());
  const std::string r = tree.Path("r") + "/";
  EXPECT_EQ(events, (Events{"file " + r + "file.md 2 4",
                            "file " + r + "link1/a.txt 2 4",
                            "file " + r + "link2/a.txt 2 4",
                            "file " + r + "real/a.txt 2 4"}));
}

TEST_P(WalkerOnDiskTest, ChunkedCountOfARealFileMatches) {
  ScopedTempTree tree;
  std::string data;
  for (int i = 0; i < 300000; ++i) data += (i % 5 == 0) ? "\n" : "abc";
  tree.File("big/a.dat", data);
  tree.File("big/b.dat", data + "\n");
  PosixFileSystem fs;
  RecordingObserver observer;
  WalkOptions options;
  options.threads = GetParam();
  options.chunk_threshold = 300 * 1024;
  options.chunk_bytes = 100 * 1000 + 1;
  Walker walker(fs, observer, options);
  std::optional<std::int64_t> total;
  ASSERT_TRUE(walker.CountDirectory(tree.Path("big"), &total).ok());
  const std::int64_t lf = std::count(data.begin(), data.end(), '\n');
  EXPECT_EQ(total, 2 * (lf + 1));
}

TEST_P(WalkerOnDiskTest, PathsTooLongForTheSystemCountZero) {
  // A chain of directories whose joined paths pass PATH_MAX part way
  // down, made relative to each level since no path can name the bottom.
  ScopedTempTree tree;
  tree.Dir("long");
  const std::string name(200, 'd');
  int dir = ::open(tree.Path("long").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string path = tree.Path("long");
  std::int64_t reachable = 0;
  for (int level = 0; level < 30; ++level) {
    int file = ::openat(dir, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "x\n", 2), 2);
    ::close(file);
    if ((path + "/f.txt").size() < PATH_MAX) ++reachable;
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    path += "/" + name;
  }
  ::close(dir);
  ASSERT_LT(reachable, 30);
  PosixFileSystem fs;
  RecordingObserver observer;
  WalkOptions options;
  options.threads = GetParam();
  Walker walker(fs, observer, options);
  std::optional<std::int64_t> total;
  ASSERT_TRUE(walker.CountDirectory(tree.Path("long"), &total).ok());
  EXPECT_EQ(total, reachable);
  EXPECT_EQ(static_cast<std::int64_t>(observer.events.size()), reachable);
}

// Reads |path| to its end; the number of LF bytes, or -1.
std::int64_t CountLfOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::int64_t lf = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    lf += std::count(buffer, buffer + n, '\n');
  }
  ::close(fd);
  return lf;
}

TEST_P(WalkerOnDiskTest, ProcFileThroughALinkIsCountedWhole) {
  // /proc/kallsyms: over a thousand pages, handed out about one a read,
  // status size 0, and the same lines on every read (unprivileged readers
  // see zeroed addresses, not fewer lines).
  const std::string source = "/proc/kallsyms";
  const std::int64_t lf = CountLfOf(source);
  if (lf < 1000 || CountLfOf(source) != lf) {
    GTEST_SKIP() << source << " cannot be read, is short or not stable";
  }
  ScopedTempTree tree;
  tree.Symlink("p/k", source);
  PosixFileSystem fs;
  RecordingObserver observer;
  WalkOptions options;
  options.threads = GetParam();
  Walker walker(fs, observer, options);
  std::optional<std::int64_t> total;
  ASSERT_TRUE(walker.CountDirectory(tree.Path("p"), &total).ok());
  EXPECT_EQ(total, lf);
  EXPECT_EQ(observer.events, Events{"file " + tree.Path("p") + "/k " +
                                    std::to_string(lf) + " 0"});
}

INSTANTIATE_TEST_SUITE_P(SequentialAndParallel, WalkerOnDiskTest,
                         ::testing::Values(1, 8),
                         [](const auto& info) {
                           return info.param == 1 ? std::string("Sequential")
                                                  : std::string("Parallel");
                         });

// Directories whose content depends on the thread that looks (each
// thread's /proc/thread-self; /proc/self/fd of a process whose workers have
// descriptor tables of their own) count as on the calling thread, whether
// named or reached through a link.
TEST(WalkerThreadDependentTest, ProcDirectoriesCountAsOnTheCallingThread) {
  ScopedTempTree tree;
  tree.File("t/a.txt", "1\n");
  tree.Symlink("t/fdinfo", "/proc/thread-self/fdinfo");
  PosixFileSystem fs;
  // /proc/self/fd is left out: its links reach whatever the test runner
  // passed down, such as a log it is still writing.
  for (const std::string& dir :
       {std::string("/proc/thread-self/fdinfo"), tree.Path("t")}) {
    SCOPED_TRACE(dir);
    RecordingObserver sequential;
    std::optional<std::int64_t> sequential_total;
    {
      Walker walker(fs, sequential, WalkOptions{});
      ASSERT_TRUE(walker.CountDirectory(dir, &sequential_total).ok());
    }
    RecordingObserver parallel;
    std::optional<std::int64_t> parallel_total;
    {
      WalkOptions options;
      options.threads = 8;
      options.private_descriptor_tables = true;
      Walker walker(fs, parallel, options);
      ASSERT_TRUE(walker.CountDirectory(dir, &parallel_total).ok());
    }
    EXPECT_EQ(parallel.events, sequential.events);
    EXPECT_EQ(parallel_total, sequential_total);
    // fdinfo holds a file per open descriptor (0, 1, 2 at least).
    EXPECT_FALSE(sequential.events.empty());
  }
}

// A process that may run on one processor only still asks for a parallel
// walk (eight workers, descriptor tables of their own) and gets the count:
// the task library set up there could not end its workers, and the walk
// never returned. The walk runs in a fresh process of this program, pinned
// to one processor before it starts, so that the library is set up there.
constexpr char kSingleProcessorTree[] = "ZEMB_SINGLE_PROCESSOR_TREE";

TEST(WalkerSingleProcessorTest, ParallelWalkInAPinnedProcessEnds) {
  ScopedTempTree tree;
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 20; ++f) {
      tree.File("t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".c", "x\n");
    }
  }
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  const std::string filter =
      "--gtest_filter=WalkerSingleProcessorTest.PinnedChild";
  const std::string setting = std::string(kSingleProcessorTree) + "=" + tree.Path("t");
  pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(3);
    ::putenv(const_cast<char*>(setting.c_str()));
    const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Only a guard against hanging the suite: the walk takes milliseconds.
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the walk on one processor never ended";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The walk itself, run only in the pinned process made above.
TEST(WalkerSingleProcessorTest, PinnedChild) {
  const char* dir = std::getenv(kSingleProcessorTree);
  if (dir == nullptr) GTEST_SKIP() << "runs only in the pinned process";
  ASSERT_EQ(AvailableProcessors(), 1);
  PosixFileSystem fs;
  RecordingObserver observer;
  WalkOptions options;
  options.threads = 8;
  options.private_descriptor_tables = true;
  std::optional<std::int64_t> total;
  Walker walker(fs, observer, options);
  ASSERT_TRUE(walker.CountDirectory(dir, &total).ok());
  EXPECT_EQ(total, 80);
  EXPECT_EQ(observer.events.size(), 80u);
}

}  // namespace
}  // namespace zemb

namespace zemb {
namespace {

// The threads of this process now, as /proc/self/task lists them.
int ThreadsNow() {
  std::vector<std::string> tasks;
  PosixFileSystem fs;
  if (!fs.ListDirectory("/proc/self/task", &tasks).ok()) return -1;
  return static_cast<int>(tasks.size());
}

// Notes how many threads the process has while each file is reported:
// the walk's workers, if any, are running then.
class ThreadCountingObserver final : public WalkObserver {
 public:
  Status OnFile(std::string_view, std::int64_t, std::int64_t) override {
    most = std::max(most, ThreadsNow());
    ++files;
    return Status();
  }
  Status OnMissingDirectory(std::string_view) override { return Status(); }
  int most = 0;
  int files = 0;
};

// A folder of a few files is walked before any work is queued for another
// thread, so even a walk allowed many workers starts none.
TEST(WalkerThreadsTest, WalkOfAFewFilesStartsNoThread) {
  ScopedTempTree tree;
  for (const char* name : {"a.h", "b.cc", "c.txt", "d"}) {
    tree.File(name, "one\ntwo\n");
  }
  const int before = ThreadsNow();
  ASSERT_GT(before, 0);
  PosixFileSystem fs;
  ThreadCountingObserver observer;
  WalkOptions options;
  options.threads = 16;
  options.private_descriptor_tables = true;
  Walker walker(fs, observer, options);
  std::optional<std::int64_t> total;
  ASSERT_TRUE(walker.CountDirectory(tree.root(), &total).ok());
  EXPECT_EQ(total, 8);
  EXPECT_EQ(observer.files, 4);
  EXPECT_EQ(observer.most, before);
  EXPECT_EQ(ThreadsNow(), before);
}

}  // namespace
}  // namespace zemb
