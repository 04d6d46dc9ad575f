// Torture trees walked by the counting core on the real file system, each
// on the calling thread alone and with eight workers: both walks must give
// the same events, totals and failures, never crash, hang or leak a
// descriptor.

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/parallel_walk.h"
#include "gtest/gtest.h"
#include "system/posix_file_system.h"
#include "system/forwarding_file_system.h"
#include "tests/torture/torture_support.h"
#include "tests/torture/torture_trees.h"

namespace zemb {
namespace {

using testing::LinkingFakeFileSystem;
using testing::OpenDescriptors;
using testing::RecordWalk;
using testing::RunInChild;
using testing::TortureTree;
using testing::WalkRecord;
using Events = std::vector<std::string>;
using Tally = std::map<std::string, std::vector<std::int64_t>>;

class WalkTortureTest : public ::testing::TestWithParam<int> {
 protected:
  int threads() const { return GetParam(); }
  PosixFileSystem fs_;
};

// The event the walk reports for a counted file.
std::string FileEvent(const std::string& path, std::int64_t lines,
                      std::int64_t bytes) {
  return "file " + path + " " + std::to_string(lines) + " " +
         std::to_string(bytes);
}

TEST_P(WalkTortureTest, ChainOfThreeThousandDirectories) {
  TortureTree tree;
  testing::BuildChain(tree);
  // Level k holds top + "/d" * (k - 1) + "/f.txt". Paths of PATH_MAX bytes
  // and more have no status (ENAMETOOLONG): such an entry is neither
  // directory nor file and counts 0, so the walk ends where paths get too
  // long, without failing and without recursing on the call stack.
  const std::string top = tree.Path("d");
  Events expected;
  std::string dir = top;
  for (int level = 1; level <= testing::kChainDepth; ++level, dir += "/d") {
    if (dir.size() + 6 < PATH_MAX) expected.push_back(FileEvent(dir + "/f.txt", 1, 2));
  }
  ASSERT_GT(expected.size(), 1000u);
  ASSERT_LT(expected.size(), 2100u);

  const std::set<int> fds = OpenDescriptors();
  WalkRecord r = RecordWalk(fs_, top, threads());
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.total, static_cast<std::int64_t>(expected.size()));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(r.SortedEvents(), expected);
  EXPECT_EQ(OpenDescriptors(), fds);

  // A directory asked for by a path too long to resolve does not exist;
  // as an item it counts 0.
  const std::string too_long = dir;
  ASSERT_GE(too_long.size(), static_cast<std::size_t>(PATH_MAX));
  WalkRecord missing = RecordWalk(fs_, too_long, threads());
  EXPECT_EQ(missing.status, "OK");
  EXPECT_FALSE(missing.total.has_value());
  EXPECT_EQ(missing.events, Events{"missing " + too_long});
  WalkRecord item = RecordWalk(fs_, too_long, threads(), /*item=*/true);
  EXPECT_EQ(item.status, "OK");
  EXPECT_EQ(item.total, 0);
}

TEST_P(WalkTortureTest, LinkCyclesAtSeveralDepthsAreCountedOnce) {
  TortureTree tree;
  testing::BuildCycles(tree);
  const std::string t = tree.Path("t");
  WalkRecord r = RecordWalk(fs_, t, threads());
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.total, 15);
  EXPECT_EQ(r.SortedEvents(),
            (Events{FileEvent(t + "/a/b/f2.c", 3, 6), FileEvent(t + "/a/f1.c", 2, 4),
                    FileEvent(t + "/f0.c", 1, 2), FileEvent(t + "/p/fp.h", 1, 2),
                    FileEvent(t + "/p/q/fr.h", 1, 2), FileEvent(t + "/r/fr.h", 1, 2),
                    FileEvent(t + "/r/s/fp.h", 1, 2),
                    FileEvent(t + "/x/again/b/f2.c", 3, 6),
                    FileEvent(t + "/x/again/f1.c", 2, 4)}));
  // Entered through a link, the cycle is cut at the link's own directory.
  WalkRecord via_link = RecordWalk(fs_, t + "/a/b/c/up3", threads());
  EXPECT_EQ(via_link.status, "OK");
  EXPECT_EQ(via_link.total, 15);
}

// The link to "/" and the tree around it, in memory: a walk below it may
// take in "/" once, but never "/" again or the tree it came from.
TEST_P(WalkTortureTest, LinkToRootIsWalkedOnceUnderTheGuard) {
  LinkingFakeFileSystem fs;
  fs.AddDir("/etc");
  fs.AddFile("/etc/passwd", "root:x:0:0\n");
  fs.AddDir("/t");
  fs.AddFile("/t/f.txt", "a\nb\n");
  fs.AddDir("/t/a");
  fs.AddLink("/t/a/root", "/");
  fs.AddDir("/t/a/b");
  fs.AddLink("/t/a/b/up", "../..");
  fs.AddLink("/t/a/b/abs", "/t/a");
  fs.AddLink("/t/a/b/loop", "loop");
  const Events etc_and_t = {FileEvent("/t/a/root/etc/passwd", 1, 11),
                            FileEvent("/t/f.txt", 2, 4)};
  WalkRecord from_t = RecordWalk(fs, "/t", threads());
  EXPECT_EQ(from_t.status, "OK");
  EXPECT_EQ(from_t.total, 3);
  EXPECT_EQ(from_t.SortedEvents(), etc_and_t);

  WalkRecord from_link = RecordWalk(fs, "/t/a/root", threads());
  EXPECT_EQ(from_link.status, "OK");
  EXPECT_EQ(from_link.total, 3);
  EXPECT_EQ(from_link.SortedEvents(),
            (Events{FileEvent("/t/a/root/etc/passwd", 1, 11),
                    FileEvent("/t/a/root/t/f.txt", 2, 4)}));
}

// The same on the real file system, with "/" a small tree: the walk runs
// in a child that has made the temporary tree its root directory.
TEST_P(WalkTortureTest, LinkToRealRootInsideAChangedRoot) {
  TortureTree tree;
  const auto& t = tree.tree();
  t.File("etc/passwd", "root:x:0:0\n");
  t.File("t/f.txt", "a\nb\n");
  t.Symlink("t/a/root", "/");
  t.Symlink("t/a/b/up", "../..");
  t.Symlink("t/a/b/abs", "/t/a");
  const int threads = this->threads();
  std::string why;
  std::optional<std::string> out = RunInChild(
      [&]() -> std::string {
        if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
          return std::string("SKIP:no root and no user namespace: ") +
                 std::strerror(errno);
        }
        if (::chroot(tree.root().c_str()) != 0 || ::chdir("/") != 0) {
          return std::string("SKIP:chroot: ") + std::strerror(errno);
        }
        PosixFileSystem fs;
        std::string parallel = ParallelWalkAvailable() ? "1" : "0";
        return parallel + RecordWalk(fs, "/t", threads).Serialize() + '\x01' +
               RecordWalk(fs, "/t/a/root", threads).Serialize();
      },
      /*unprivileged=*/false, &why);
  ASSERT_TRUE(out.has_value()) << why;
  if (out->rfind("SKIP:", 0) == 0) GTEST_SKIP() << out->substr(5);
  if (threads > 1 && (*out)[0] == '0') {
    std::printf("note: this process had started workers before forking, so "
                "the child walked on one thread\n");
  }
  const std::size_t split = out->find('\x01');
  WalkRecord from_t = WalkRecord::Deserialize(out->substr(1, split - 1));
  WalkRecord from_link = WalkRecord::Deserialize(out->substr(split + 1));
  EXPECT_EQ(from_t.status, "OK");
  EXPECT_EQ(from_t.total, 3);
  EXPECT_EQ(from_t.SortedEvents(),
            (Events{FileEvent("/t/a/root/etc/passwd", 1, 11),
                    FileEvent("/t/f.txt", 2, 4)}));
  EXPECT_EQ(from_link.status, "OK");
  EXPECT_EQ(from_link.total, 3);
  EXPECT_EQ(from_link.SortedEvents(),
            (Events{FileEvent("/t/a/root/etc/passwd", 1, 11),
                    FileEvent("/t/a/root/t/f.txt", 2, 4)}));
}

TEST_P(WalkTortureTest, BrokenLinksLinksToLinksAndLoops) {
  TortureTree tree;
  testing::BuildLinks(tree);
  const std::string r = tree.Path("r");
  WalkRecord walk = RecordWalk(fs_, r, threads());
  EXPECT_EQ(walk.status, "OK");
  EXPECT_EQ(walk.total, 2 * 8 + 1 * 3);
  Events expected = {FileEvent(r + "/dl1/x.c", 1, 2), FileEvent(r + "/dl2/x.c", 1, 2),
                     FileEvent(r + "/l1.md", 2, 4),   FileEvent(r + "/l2", 2, 4),
                     FileEvent(r + "/real.txt", 2, 4), FileEvent(r + "/realdir/x.c", 1, 2)};
  for (int i = 0; i < 5; ++i) expected.push_back(FileEvent(r + "/short" + std::to_string(i), 2, 4));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(walk.SortedEvents(), expected);

  // Of the long chain, the links nearest the file resolve; the head does
  // not. Which one is the first to fail is the system's limit.
  const std::string links = tree.Path("links");
  WalkRecord chain = RecordWalk(fs_, links, threads());
  EXPECT_EQ(chain.status, "OK");
  Events counted = chain.SortedEvents();
  EXPECT_GE(counted.size(), 8u);
  EXPECT_LT(counted.size(), 60u);
  EXPECT_NE(std::find(counted.begin(), counted.end(), FileEvent(links + "/long59", 2, 4)),
            counted.end());
  EXPECT_EQ(std::find(counted.begin(), counted.end(), FileEvent(links + "/long0", 2, 4)),
            counted.end());
  EXPECT_EQ(chain.total, 2 * static_cast<std::int64_t>(counted.size()));

  // Asked for directly: a broken link or a loop is missing, not an error.
  for (const char* name : {"broken", "loopA", "self", "below_file"}) {
    WalkRecord dir = RecordWalk(fs_, r + "/" + name, threads());
    EXPECT_EQ(dir.status, "OK") << name;
    EXPECT_EQ(dir.events, Events{"missing " + r + "/" + name}) << name;
    WalkRecord item = RecordWalk(fs_, r + "/" + name, threads(), /*item=*/true);
    EXPECT_EQ(item.total, 0) << name;
  }
}

// A FIFO nobody writes to, a listening UNIX socket, and links to a FIFO,
// /dev/null, /dev/zero and /dev/urandom: none is opened (a FIFO open would
// block, a read of /dev/zero would never end), each counts 0.
TEST_P(WalkTortureTest, PipesSocketsAndDevicesAreNeverOpened) {
  TortureTree tree;
  UniqueFd sock = testing::BuildSpecialFiles(tree);
  const std::string s = tree.Path("s");
  // Every open of an entry of s/ is seen here.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, s.c_str(), IN_OPEN), 0);

  const std::set<int> fds = OpenDescriptors();
  WalkRecord walk = RecordWalk(fs_, s, threads());
  EXPECT_EQ(walk.status, "OK");
  EXPECT_EQ(walk.total, 1);
  EXPECT_EQ(walk.events, Events{FileEvent(s + "/a.txt", 1, 2)});
  for (const char* name : {"fifo", "fifo_link", "sock", "null", "zero", "urandom"}) {
    const std::string path = s + "/" + name;
    WalkRecord dir = RecordWalk(fs_, path, threads());
    EXPECT_EQ(dir.status, "OSError: [Errno 20] Not a directory: '" + path + "'");
    EXPECT_TRUE(dir.events.empty()) << name;
    WalkRecord item = RecordWalk(fs_, path, threads(), /*item=*/true);
    EXPECT_EQ(item.status, "OK") << name;
    EXPECT_EQ(item.total, 0) << name;
  }
  EXPECT_EQ(OpenDescriptors(), fds);

  std::vector<std::string> opened;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0) opened.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  for (const std::string& name : opened) EXPECT_EQ(name, "a.txt");
}

// A file system whose status of some paths is stale: it still says
// "regular file" for entries that were swapped for a link to a device or
// a pipe after the status was taken, as a tree that changes under the
// walk can do.
class StaleStatusFileSystem final : public ForwardingFileSystem {
 public:
  StaleStatusFileSystem(FileSystem& real, std::set<std::string> stale)
      : ForwardingFileSystem(real), stale_(std::move(stale)) {}
  FileStatus Stat(const std::string& path) override {
    if (!stale_.count(path)) return base().Stat(path);
    FileStatus status;
    status.type = FileType::kRegular;
    status.inode = 1;
    return status;
  }

 private:
  const std::set<std::string> stale_;
};

TEST_P(WalkTortureTest, DeviceOrPipeSwappedInAfterTheStatusCountsZero) {
  TortureTree tree;
  const auto& t = tree.tree();
  t.File("s/a.txt", "1\n");
  t.Fifo("fifo_busy");
  t.Fifo("fifo_idle");
  t.Symlink("s/zero", "/dev/zero");
  t.Symlink("s/urandom", "/dev/urandom");
  t.Symlink("s/busy", "../fifo_busy");
  t.Symlink("s/idle", "../fifo_idle");
  const std::string s = tree.Path("s");
  // A writer that keeps one FIFO full and one that holds the other open
  // without writing. O_RDWR opens a FIFO without waiting for a reader.
  int busy = ::open(tree.Path("fifo_busy").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int idle = ::open(tree.Path("fifo_idle").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_GE(idle, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string lines(4096, '\n');
    while (!stop.load()) {
      if (::write(busy, lines.data(), lines.size()) < 0) ::usleep(100);
    }
  });
  StaleStatusFileSystem fs(fs_, {s + "/zero", s + "/urandom", s + "/busy", s + "/idle"});
  const std::set<int> fds = OpenDescriptors();
  WalkRecord walk = RecordWalk(fs, s, threads());
  WalkRecord item = RecordWalk(fs, s + "/zero", threads(), /*item=*/true);
  EXPECT_EQ(OpenDescriptors(), fds);
  stop = true;
  writer.join();
  ::close(busy);
  ::close(idle);
  EXPECT_EQ(walk.status, "OK");
  EXPECT_EQ(walk.total, 1);
  EXPECT_EQ(walk.events, Events{FileEvent(s + "/a.txt", 1, 2)});
  EXPECT_EQ(item.status, "OK");
  EXPECT_EQ(item.total, 0);
  EXPECT_TRUE(item.events.empty());
}

// A file system on which a path leads to /dev/zero from its second open
// on, as when a large file is swapped for a device link while it is
// counted and the workers open it again for their chunks.
class SwapOnReopenFileSystem final : public ForwardingFileSystem {
 public:
  SwapOnReopenFileSystem(FileSystem& real, std::string path)
      : ForwardingFileSystem(real), path_(std::move(path)) {}
  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override {
    if (path == path_ && opens_.fetch_add(1) > 0) {
      return base().OpenForRead("/dev/zero", file);
    }
    return base().OpenForRead(path, file);
  }

 private:
  const std::string path_;
  std::atomic<int> opens_{0};
};

TEST_P(WalkTortureTest, DeviceSwappedInWhileALargeFileIsCountedEnds) {
  TortureTree tree;
  tree.tree().File("big/f.log", std::string(4 << 20, '\n'));
  const std::string path = tree.Path("big/f.log");
  SwapOnReopenFileSystem fs(fs_, path);
  WalkOptions options = testing::WalkOptionsFor(threads());
  options.chunk_threshold = 1 << 20;
  options.chunk_bytes = 1 << 20;
  const std::set<int> fds = OpenDescriptors();
  WalkRecord r = RecordWalk(fs, tree.Path("big"), options);
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(r.status, "OK");
  // One thread reads the file it opened to its end; workers that find a
  // device when they open it again count the file 0.
  if (r.events.empty()) {
    EXPECT_EQ(r.total, 0);
  } else {
    EXPECT_EQ(r.events, Events{FileEvent(path, 4 << 20, 4 << 20)});
  }
  if (threads() == 1) {
    EXPECT_EQ(r.events.size(), 1u);
  }
}

// Newlines, blanks at both ends, control bytes, invalid UTF-8 and names of
// 255 bytes, the longest a name may be: paths are used byte for byte and
// keys come out exactly.
TEST_P(WalkTortureTest, OddNamesAreWalkedAndKeyedByteForByte) {
  TortureTree tree;
  testing::BuildOddNames(tree);
  const std::string n255 = testing::Name255();
  const std::string d255(255, 'D');
  const std::string o = tree.Path("o");
  WalkRecord walk = RecordWalk(fs_, o, threads());
  EXPECT_EQ(walk.status, "OK");
  EXPECT_EQ(walk.total, 2 + 1 + 1 + 3 + 1 + 0 + 1 + 1 + 1 + 1);
  Events expected = {FileEvent(o + "/new\nline.t\nxt", 2, 4),
                     FileEvent(o + "/  both ends.txt  ", 1, 2),
                     FileEvent(o + "/\xff\xfe\xfd.\xc3\x28", 1, 1),
                     FileEvent(o + "/" + n255, 3, 3),
                     FileEvent(o + "/" + d255 + "/f.c", 1, 2),
                     FileEvent(o + "/tab\t.c\r", 0, 0),
                     FileEvent(o + "/...", 1, 2),
                     FileEvent(o + "/trailing.", 1, 2),
                     FileEvent(o + "/\x01\x7f.ctl", 1, 2),
                     FileEvent(o + "/ \n", 1, 2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(walk.SortedEvents(), expected);
  EXPECT_EQ(walk.Tally(), (Tally{{"", {2, 2, 4}},
                                 {".", {1, 1, 2}},
                                 {".\xc3\x28", {1, 1, 1}},
                                 {".c", {2, 1, 2}},
                                 {".ctl", {1, 1, 2}},
                                 {".long", {1, 3, 3}},
                                 {".t\nxt", {1, 2, 4}},
                                 {".txt", {1, 1, 2}}}));
}

// Files and directories whose permissions forbid reading or searching,
// walked by an unprivileged user (the tests may run as root, who may read
// anything): what fails, fails with the error and path the host would
// name, what cannot be examined counts 0, and no descriptor stays open.
TEST_P(WalkTortureTest, LockedFilesAndDirectoriesAsAnUnprivilegedUser) {
  TortureTree tree;
  testing::BuildLocked(tree);
  std::string why;
  if (!testing::ReachableUnprivileged(tree.root(), &why)) GTEST_SKIP() << why;

  struct Case {
    std::string dir;
    bool item;
    std::string status;
    std::optional<std::int64_t> total;
    Events events;
  };
  const std::string root = tree.root() + "/";
  const std::vector<Case> cases = {
      {"unreadable/locked.txt", true,
       "IOError: [Errno 13] Permission denied: '" + root + "unreadable/locked.txt'",
       {}, {}},
      {"unlistable", false,
       "OSError: [Errno 13] Permission denied: '" + root + "unlistable/sub'",
       {}, {}},
      // Listed, but no status of its entries can be taken: they count 0.
      {"unsearchable", false, "OK", 1, {FileEvent(root + "unsearchable/ok.txt", 1, 2)}},
      {"unsearchable/sub", false, "OK", 0, {}},
      {"searchonly", false,
       "OSError: [Errno 13] Permission denied: '" + root + "searchonly'", {}, {}},
      {"locked_top", false,
       "OSError: [Errno 13] Permission denied: '" + root + "locked_top'", {}, {}},
      {"behind/inner", false, "OK", {}, {"missing " + root + "behind/inner"}},
      {"behind/inner", true, "OK", 0, {}},
  };
  const int threads = this->threads();
  std::optional<std::string> out = RunInChild(
      [&] {
        PosixFileSystem fs;
        std::string result;
        for (const Case& c : cases) {
          const std::set<int> before = OpenDescriptors();
          WalkRecord r = RecordWalk(fs, root + c.dir, threads, c.item);
          // Failures may come after other files; keep only what the case
          // pins down: the failure, or everything when there is none.
          if (r.status != "OK") r.events.clear();
          result += r.Serialize();
          result += OpenDescriptors() == before ? "\x02" "fds kept" : "\x02" "fds leaked";
          result += '\x01';
        }
        return result;
      },
      /*unprivileged=*/true, &why);
  ASSERT_TRUE(out.has_value()) << why;
  std::size_t start = 0;
  for (const Case& c : cases) {
    const std::size_t end = out->find('\x01', start);
    ASSERT_NE(end, std::string::npos);
    const std::string piece = out->substr(start, end - start);
    start = end + 1;
    const std::size_t mark = piece.rfind('\x02');
    WalkRecord r = WalkRecord::Deserialize(piece.substr(0, mark));
    EXPECT_EQ(r.status, c.status) << c.dir;
    if (c.status == "OK") {
      EXPECT_EQ(r.total, c.total) << c.dir;
    }
    EXPECT_EQ(r.SortedEvents(), c.events) << c.dir;
    EXPECT_EQ(piece.substr(mark + 1), "fds kept") << c.dir;
  }
}

// Descriptors after every kind of failure the walk can meet as root: the
// observer refusing a file, an interrupt in the middle of a large file
// counted in chunks, a top path that is not a directory.
TEST_P(WalkTortureTest, NoDescriptorStaysOpenAfterAFailure) {
  TortureTree tree;
  const auto& t = tree.tree();
  for (int i = 0; i < 100; ++i) t.File("many/f" + std::to_string(i) + ".txt", "1\n");
  t.File("big/large.log", std::string(1 << 20, '\n'));
  ASSERT_EQ(::truncate(tree.Path("big/large.log").c_str(), 64 << 20), 0);
  t.File("plain.txt", "1\n");
  t.Fifo("fifo");
  // The first walk of a process may start the workers and whatever they
  // keep open for the life of the process.
  (void)RecordWalk(fs_, tree.Path("many"), threads());
  const std::set<int> fds = OpenDescriptors();

  testing::RecordingObserver refusing;
  refusing.fail_at_file = 5;
  {
    Walker walker(fs_, refusing, testing::WalkOptionsFor(threads()));
    std::optional<std::int64_t> total;
    EXPECT_EQ(walker.CountDirectory(tree.Path("many"), &total).ToString(),
              "IOError: [Errno 28] No space left on device");
    EXPECT_EQ(refusing.events.size(), 4u);
  }
  EXPECT_EQ(OpenDescriptors(), fds);

  testing::RecordingObserver interrupting;
  // On one thread the third poll comes between blocks of the file; with
  // workers the first poll, while they count the file's chunks.
  interrupting.interrupt_after = threads() == 1 ? 3 : 1;
  {
    WalkOptions options = testing::WalkOptionsFor(threads());
    options.chunk_threshold = 1 << 20;
    options.chunk_bytes = 256 << 10;
    Walker walker(fs_, interrupting, options);
    std::optional<std::int64_t> total;
    EXPECT_EQ(walker.CountDirectory(tree.Path("big"), &total).ToString(),
              "KeyboardInterrupt");
  }
  EXPECT_EQ(OpenDescriptors(), fds);

  for (const char* name : {"plain.txt", "fifo"}) {
    WalkRecord r = RecordWalk(fs_, tree.Path(name), threads());
    EXPECT_EQ(r.status,
              "OSError: [Errno 20] Not a directory: '" + tree.Path(name) + "'");
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

// A file that grows, and one that shrinks, while it is counted. What is
// required: the walk ends, without failing; the count is that of the
// bytes read, which are a prefix of the file as it stood at some moment
// of the count (so it lies between the counts of the smallest and the
// largest state); the size is the file's size at the end of its count,
// never less than what was read for a growing file and never more for a
// shrinking one.
TEST_P(WalkTortureTest, FileThatGrowsOrShrinksWhileCounted) {
  TortureTree tree;
  constexpr std::int64_t kStart = 8 << 20;  // bytes, all "x\n" lines
  constexpr std::int64_t kStep = 64 << 10;
  std::string block;
  for (std::int64_t i = 0; i < kStep / 2; ++i) block += "x\n";
  std::string initial;
  for (std::int64_t i = 0; i < kStart / kStep; ++i) initial += block;
  WalkOptions options = testing::WalkOptionsFor(threads());
  options.chunk_threshold = 1 << 20;  // the workers share the file in chunks
  options.chunk_bytes = 512 << 10;

  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "growing" : "shrinking");
    const std::string dir = tree.Path(grow ? "grow" : "shrink");
    tree.tree().File(std::string(grow ? "grow" : "shrink") + "/f.log", initial);
    const std::string path = dir + "/f.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The writer starts when the walk opens the file, so the two overlap.
    int opens = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, path.c_str(), IN_OPEN), 0);
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> final_size{kStart};
    std::thread writer([&] {
      alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
      (void)!::read(opens, event, sizeof event);
      std::int64_t size = kStart;
      // Bounded: a file that grew without end would keep any reader busy.
      while (!stop.load() && size > 0 && size < 8 * kStart) {
        if (grow) {
          if (::write(fd, block.data(), block.size()) ==
              static_cast<ssize_t>(block.size())) {
            size += kStep;
          }
        } else if (::ftruncate(fd, size - kStep) == 0) {
          size -= kStep;
        }
        final_size = size;
        std::this_thread::yield();
      }
    });
    WalkRecord r = RecordWalk(fs_, dir, options);
    stop = true;
    // An open of our own wakes a writer still waiting for one.
    ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    writer.join();
    ::close(fd);
    ::close(opens);
    ASSERT_EQ(r.status, "OK");
    ASSERT_EQ(r.events.size(), 1u);
    const std::int64_t lines = *r.total;
    std::int64_t bytes = 0;
    ASSERT_EQ(std::sscanf(r.events[0].c_str() + r.events[0].rfind(' '), " %ld", &bytes), 1);
    const std::int64_t low = std::min(kStart, final_size.load());
    const std::int64_t high = std::max(kStart, final_size.load());
    EXPECT_GE(lines, low / 2);
    EXPECT_LE(lines, high / 2);
    EXPECT_GE(bytes, low);
    EXPECT_LE(bytes, high);
    if (grow) {
      EXPECT_GE(bytes + 1, 2 * lines);  // what was read is all in the file
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SequentialAndParallel, WalkTortureTest,
                         ::testing::Values(1, 8), [](const auto& info) {
                           return info.param == 1 ? std::string("Sequential")
                                                  : std::string("Parallel");
                         });

// One directory of 200,000 entries: ten extensions, 0 to 2 lines each.
// Walked on one thread and with eight workers in the same test, as the
// tree takes a while to build.
TEST(WideTortureTest, DirectoryOfTwoHundredThousandEntries) {
  TortureTree tree;
  tree.tree().Dir("w");
  constexpr int kEntries = 200000;
  Tally expected;
  {
    int dir = ::open(tree.Path("w").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < kEntries; ++i) {
      // Appended piece by piece: g++ 12 warns falsely on "literal" + text.
      std::string key = ".e";
      key += std::to_string(i % 10);
      std::string name = "f";
      name += std::to_string(i);
      name += key;
      const int lines = i % 3;
      testing::WriteFileAt(dir, name, std::string(lines, '\n'));
      std::vector<std::int64_t>& row = expected[key];
      row.resize(3);
      row[0] += 1;
      row[1] += lines;
      row[2] += lines;
    }
    ::close(dir);
  }
  std::int64_t lines = 0;
  for (const auto& [key, row] : expected) lines += row[1];
  PosixFileSystem fs;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    WalkRecord r = RecordWalk(fs, tree.Path("w"), threads);
    EXPECT_EQ(r.status, "OK");
    EXPECT_EQ(r.total, lines);
    EXPECT_EQ(r.events.size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(r.Tally(), expected);
  }

  // And the program, end to end.
  tree.tree().Dir(".io");
  testing::ZembRun run = testing::RunZemb(tree.Path(".io"), "w\n\n", tree.root());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& [key, row] : expected) {
    char line[128];
    std::snprintf(line, sizeof line, "       *%-13s    %11ld       %11ld            ",
                  key.c_str(), row[0], row[1]);
    EXPECT_NE(run.out.find(line), std::string::npos) << key;
  }
  char totals[128];
  std::snprintf(totals, sizeof totals, "          %-13s    %12d       %11ld",
                "Total  ", kEntries, lines);
  EXPECT_NE(run.out.find(totals), std::string::npos) << run.out;
}

// A sparse file of more than 4 GiB with LF bytes on both sides of the
// 4 GiB mark and of chunk edges, counted by the workers in chunks (a
// sequential read of 4 GiB is slow; the transcript tests read one).
TEST(SparseTortureTest, SparseFileLargerThanFourGib) {
  TortureTree tree;
  tree.tree().File("big/sparse.bin", "");
  const std::string path = tree.Path("big/sparse.bin");
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::int64_t four_gib = std::int64_t{1} << 32;
  const std::int64_t chunk = 8 << 20;
  struct Piece {
    std::int64_t offset;
    std::string bytes;
  } pieces[] = {{0, "head\n"},          {chunk - 1, "\n\n"},
                {four_gib - 1, "\n"},   {four_gib, "\nx\n"},
                {four_gib + 3 * chunk, "tail without LF"}};
  std::int64_t lf = 0;
  for (const Piece& p : pieces) {
    ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), p.offset),
              static_cast<ssize_t>(p.bytes.size()));
    lf += std::count(p.bytes.begin(), p.bytes.end(), '\n');
  }
  ::close(fd);
  const std::int64_t size = four_gib + 3 * chunk + 15;
  PosixFileSystem fs;
  WalkOptions options = testing::WalkOptionsFor(8);
  options.chunk_bytes = chunk;
  WalkRecord r = RecordWalk(fs, tree.Path("big"), options);
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.total, lf + 1);
  EXPECT_EQ(r.events, Events{FileEvent(path, lf + 1, size)});
}

}  // namespace
}  // namespace zemb
