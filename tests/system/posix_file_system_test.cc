/*
 * Runs the POSIX file system against real files, directories, pipes and links that each test lays
 * out in its own temporary tree. A test first builds its entries, then calls the file system and
 * compares the answer with what it built. Where descriptors matter, the set of open ones is taken
 * before the calls and compared again after the handles have gone out of scope, so one left open
 * shows as a difference. Failures are checked through the Status returned: its kind, errno and
 * path, or its whole text.
 */
#include "system/posix_file_system.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "gtest/gtest.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::ScopedTempTree;

using testing::OpenDescriptors;

TEST(PosixFileSystemTest, StatFollowsLinksAndNeverFails) {
  ScopedTempTree tree;
  tree.File("f.txt", "abc");
  tree.Dir("d");
  tree.Fifo("pipe");
  tree.Symlink("to_f", "f.txt");
  tree.Symlink("to_d", "d");
  tree.Symlink("broken", "nowhere");
  tree.Symlink("loop", "loop");
  PosixFileSystem fs;
  // Names relative to the tree. Three different errors end as kMissing: ENOENT for none and
  // broken, ELOOP for loop, and ENOTDIR for f.txt/below, which uses a regular file as a directory.
  struct Case {
    const char* name;
    FileType type;
  } cases[] = {
      {"f.txt", FileType::kRegular},   {"to_f", FileType::kRegular},
      {"d", FileType::kDirectory},     {"to_d", FileType::kDirectory},
      {"pipe", FileType::kOther},      {"broken", FileType::kMissing},
      {"loop", FileType::kMissing},    {"none", FileType::kMissing},
      {"f.txt/below", FileType::kMissing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs.Stat(tree.Path(c.name)).type, c.type) << c.name;
  }
  // The three bytes of abc. The status of the link itself would give 5, the length of its target
  // text f.txt.
  EXPECT_EQ(fs.Stat(tree.Path("to_f")).size, 3);
  EXPECT_EQ(fs.Stat(tree.Path("to_d")).inode, fs.Stat(tree.Path("d")).inode);
  EXPECT_EQ(fs.Stat("/dev/null").type, FileType::kOther);
}

TEST(PosixFileSystemTest, ListsOddNamesWholeAndSkipsDotEntries) {
  ScopedTempTree tree;
  // Names that trip line-based or text-based handling: a newline, outer blanks, bytes that are not
  // valid UTF-8, 255 bytes in one name, and two that begin with a dot without being one of the dot
  // entries.
  const std::vector<std::string> names = {
      ".hidden", "with\nnewline", " blanks ", "bad\xff\xfeutf8",
      std::string(255, 'n'), "..dots"};
  for (const auto& name : names) tree.File("d/" + name, "");
  PosixFileSystem fs;
  std::vector<std::string> listed;
  ASSERT_TRUE(fs.ListDirectory(tree.Path("d"), &listed).ok());
  // The kernel returns entries in no set order, so both sides are sorted. Comparing whole vectors
  // then also catches a cut, repeated or extra name.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// More entries than one read of the kernel's records holds (long names
// fill it sooner), through each way of listing: none lost or repeated, the
// hints those of the entries themselves, no descriptor left open.
TEST(PosixFileSystemTest, ListsADirectoryBeyondOneBufferOfRecords) {
  ScopedTempTree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    // The last letter carries the kind: 3 is followed by 100 times f and is a file, 4 by 100 times
    // d and is a directory.
    names.push_back(std::to_string(i) + std::string(100, i % 2 ? 'f' : 'd'));
    if (i % 2) {
      tree.File("w/" + names.back(), "");
    } else {
      tree.Dir("w/" + names.back());
    }
  }
  // Points at w itself, so opening it as a sub-directory must list the same 1501 entries.
  tree.Symlink("w/link", ".");
  names.push_back("link");
  std::sort(names.begin(), names.end());
  PosixFileSystem fs;
  const std::set<int> before = OpenDescriptors();
  auto check = [&](std::vector<DirEntry> entries, const char* how) {
    std::vector<std::string> listed;
    for (const DirEntry& entry : entries) {
      listed.push_back(entry.name);
      // The link is told apart first: its name ends in k and would otherwise count as a directory.
      const EntryHint expected = entry.name == "link"      ? EntryHint::kUnknown
                                 : entry.name.back() == 'f' ? EntryHint::kRegular
                                                            : EntryHint::kDirectory;
      EXPECT_EQ(entry.hint, expected) << how << " " << entry.name;
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names) << how;
  };
  std::vector<DirEntry> entries;
  ASSERT_TRUE(fs.ListDirectoryEntries(tree.Path("w"), &entries).ok());
  check(entries, "ListDirectoryEntries");
  {
    // Both handles end with this block, before the descriptors are compared.
    std::unique_ptr<DirectoryHandle> handle;
    // The vector still holds the previous listing, so the call has to replace it, not append.
    ASSERT_TRUE(fs.OpenDirectory(tree.Path("w"), &entries, &handle).ok());
    check(entries, "OpenDirectory");
    std::unique_ptr<DirectoryHandle> below;
    ASSERT_TRUE(handle->OpenSubdirectory("link", tree.Path("w/link"), &entries, &below).ok());
    check(entries, "OpenSubdirectory");
  }
  std::vector<std::string> plain;
  ASSERT_TRUE(fs.ListDirectory(tree.Path("w"), &plain).ok());
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(plain, names);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(PosixFileSystemTest, ListingFailuresNameThePath) {
  ScopedTempTree tree;
  tree.File("f", "");
  tree.Fifo("pipe");
  PosixFileSystem fs;
  std::vector<std::string> listed;
  const std::set<int> before = OpenDescriptors();
  struct Case {
    std::string path;
    int error_number;
  } cases[] = {
      {tree.Path("f"), ENOTDIR},
      {tree.Path("pipe"), ENOTDIR},  // not opened for reading, never blocks
      {tree.Path("none"), ENOENT},
  };
  for (const Case& c : cases) {
    Status s = fs.ListDirectory(c.path, &listed);
    // A failed listing is an OSError, while a failed OpenForRead is an IOError.
    EXPECT_EQ(s.kind(), ErrorKind::kOSError) << c.path;
    EXPECT_EQ(s.error_number(), c.error_number) << c.path;
    EXPECT_EQ(s.path(), c.path);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(PosixFileSystemTest, ReadsAFileAndClosesIt) {
  ScopedTempTree tree;
  tree.File("f", "hello\nworld");
  PosixFileSystem fs;
  const std::set<int> before = OpenDescriptors();
  {
    std::unique_ptr<ReadableFile> file;
    ASSERT_TRUE(fs.OpenForRead(tree.Path("f"), &file).ok());
    char buffer[64];
    std::size_t got = 0;
    ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got).ok());
    EXPECT_EQ(std::string(buffer, got), "hello\nworld");
    // The end of the file is a success with zero bytes, not an error.
    ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got).ok());
    EXPECT_EQ(got, 0u);
    std::int64_t size = 0;
    ASSERT_TRUE(file->Size(&size).ok());
    EXPECT_EQ(size, 11);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  std::unique_ptr<ReadableFile> file;
  Status s = fs.OpenForRead(tree.Path("none"), &file);
  EXPECT_EQ(s.ToString(), "IOError: [Errno 2] No such file or directory: '" +
                              tree.Path("none") + "'");
}

TEST(PosixFileSystemTest, OpeningAPipeDoesNotBlock) {
  ScopedTempTree tree;
  tree.Fifo("pipe");
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> file;
  // A pipe swapped in for a file after its status was taken: the open
  // returns at once and a read finds no writer, hence the end.
  ASSERT_TRUE(fs.OpenForRead(tree.Path("pipe"), &file).ok());
  char buffer[8];
  // Starts at 1, so the 0 expected below can only come from Read.
  std::size_t got = 1;
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace zemb
