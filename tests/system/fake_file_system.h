// FakeFileSystem: an in-memory FileSystem for tests, which can fail any
// call on any path with any errno and records what was asked of it.

#ifndef ZEMB_TESTS_HOST_FAKE_FILE_SYSTEM_H_
#define ZEMB_TESTS_HOST_FAKE_FILE_SYSTEM_H_

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "system/file_system.h"

namespace zemb::testing {

// Paths are plain keys: the fake resolves no links and no "..". A directory
// lists its children in the order they were added. Build the tree first;
// the walk may then call the fake from many threads at once.
class FakeFileSystem final : public FileSystem {
 public:
  // Listings say what each entry is (regular file, directory, other), as a
  // local file system's do; off, every entry needs a status call.
  void set_listing_hints(bool on) { listing_hints_ = on; }
  // The most a read hands out (3 by default, so that counting is exercised
  // across block boundaries).
  void set_read_piece(std::size_t bytes) { read_piece_ = bytes; }

  FakeFileSystem& AddDir(const std::string& path, std::uint64_t inode = 0);
  FakeFileSystem& AddFile(const std::string& path, std::string content);
  // A pipe, socket or device: neither directory nor regular file.
  FakeFileSystem& AddOther(const std::string& path);
  // Lists |path| under its parent, as a name that has no status (a broken
  // link, or a file removed after the listing).
  FakeFileSystem& AddDangling(const std::string& path);
  // Adds |path| to its parent's listing as a directory with the device and
  // inode of |target|, whose children it shares: a link to |target|.
  FakeFileSystem& AddDirLink(const std::string& path, const std::string& target);

  // Make a call on |path| fail with |error_number|.
  void FailList(const std::string& path, int error_number);
  void FailOpen(const std::string& path, int error_number);
  // The status of |path| cannot be had (a directory that may be read but
  // not searched), while its listing still names its type.
  void FailStat(const std::string& path);
  void FailRead(const std::string& path, int error_number);
  // The size the status of the open file reports, instead of its length.
  void SetReportedSize(const std::string& path, std::int64_t size);
  // The directory |path| and all below it lie on a file system of their
  // own (another device) that DependsOnThread, as /proc does.
  void SetThreadDependent(const std::string& path);

  // Every call in order: "stat p", "list p", "open p", "close p".
  std::vector<std::string> calls() const;
  // Files open right now.
  int open_files() const { return open_files_.load(); }

  FileStatus Stat(const std::string& path) override;
  Status ListDirectory(const std::string& path,
                       std::vector<std::string>* names) override;
  Status ListDirectoryEntries(const std::string& path,
                              std::vector<DirEntry>* entries) override;
  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override;
  bool DependsOnThread(const std::string& path) override;

 private:
  struct Node {
    FileType type = FileType::kMissing;
    std::string content;
    std::vector<std::string> children;  // names
    std::string listing_of;             // a link lists its target
    std::uint64_t inode = 0;
    std::int64_t reported_size = -1;
    int list_error = 0;
    int open_error = 0;
    bool stat_fails = false;
    int read_error = 0;
  };
  friend class FakeFile;
  Node& Add(const std::string& path, FileType type);
  void Log(std::string call);

  std::map<std::string, Node> nodes_;  // not changed while walking
  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  std::uint64_t next_inode_ = 1000;
  std::atomic<int> open_files_{0};
  bool listing_hints_ = false;
  std::size_t read_piece_ = 3;
  std::string thread_dependent_;  // empty: none
};

}  // namespace zemb::testing

#endif  // ZEMB_TESTS_HOST_FAKE_FILE_SYSTEM_H_
