// FileSystem: the read-only file-system services the counting core needs.
//
// One POSIX implementation (posix_file_system.h) and an in-memory fake for
// tests (tests/system/fake_file_system.h). Every path is used byte for byte as
// given: never stripped, normalised or made absolute. Nothing here writes,
// creates or executes anything.

#ifndef ZEMB_SYSTEM_FILE_SYSTEM_H_
#define ZEMB_SYSTEM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/status.h"

namespace zemb {

enum class FileType {
  kMissing,    // the status could not be obtained (no such path, a broken
               // link, a link loop, a component that may not be searched)
  kDirectory,  // links followed
  kRegular,    // links followed
  kOther,      // a pipe, a socket, a device node
};

struct FileStatus {
  FileType type = FileType::kMissing;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  // Set only by ReadableFile::Stat: the file lies on a file system whose
  // reads of a regular file hand out every byte up to |size| and fall
  // short of the request only at that end (or before an I/O error, which
  // the next read reports). Local disk and memory file systems do; /proc
  // and /sys report sizes that say nothing of the content, and network or
  // user-space file systems may return short reads anywhere.
  bool short_read_is_end = false;
};

// What a listing says of an entry's type before any status call. Only
// kRegular and kDirectory are sure: they come from the entry itself, which
// is no link. A link, or a file system that does not say, gives kUnknown,
// and the caller must take the status.
enum class EntryHint : std::uint8_t { kUnknown, kRegular, kDirectory, kOther };

struct DirEntry {
  std::string name;
  EntryHint hint = EntryHint::kUnknown;
};

// An open file being read front to back. Not copyable; owned by the caller
// of FileSystem::OpenForRead, released (and closed) when destroyed.
class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  virtual ~ReadableFile() = default;

  // Reads up to |capacity| bytes into |buffer|; *got == 0 means the end.
  // A failure is an IOError without a path, as the host reports read errors.
  virtual Status Read(char* buffer, std::size_t capacity, std::size_t* got) = 0;

  // Like Read, from |offset| on, without moving the read position.
  virtual Status ReadAt(char* buffer, std::size_t capacity,
                        std::int64_t offset, std::size_t* got) = 0;

  // The status of the open file now: its type and size. A failure is an
  // OSError naming the path, as a status query would report it.
  virtual Status Stat(FileStatus* status) = 0;

  // Closes the file now, where the implementation holds anything open; the
  // object may then be reused by DirectoryHandle::OpenEntryForRead. Others
  // close when destroyed.
  virtual void Close() {}

  // The size in bytes that Stat() reports.
  Status Size(std::int64_t* size) {
    FileStatus status;
    Status s = Stat(&status);
    if (s.ok()) *size = status.size;
    return s;
  }
};

// A directory held open so that its entries can be looked up by name,
// without resolving the directory's own path again for each. Valid only on
// the thread that opened it: where worker threads have descriptor tables
// of their own, a descriptor means nothing on another thread. Not copyable;
// closed when destroyed.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  virtual ~DirectoryHandle() = default;

  // As FileSystem::Stat and FileSystem::OpenForRead of the entry |name|,
  // whose joined path |path| names it in failures. |path| must outlive the
  // opened file. A file *file holds already may be reused for the new one
  // (it is closed first), so that a walk allocates no file object per file.
  virtual FileStatus StatEntry(const std::string& name,
                               const std::string& path) = 0;
  virtual Status OpenEntryForRead(const std::string& name,
                                  const std::string& path,
                                  std::unique_ptr<ReadableFile>* file) = 0;
  // As FileSystem::OpenDirectory of the sub-directory |name|.
  virtual Status OpenSubdirectory(const std::string& name,
                                  const std::string& path,
                                  std::vector<DirEntry>* entries,
                                  std::unique_ptr<DirectoryHandle>* directory) = 0;
};

// Implementations are thread-safe: the parallel walk calls them from many
// threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The status of |path| with symbolic links followed. Never fails: any
  // failure to obtain the status gives FileType::kMissing.
  virtual FileStatus Stat(const std::string& path) = 0;

  // Every entry name of the directory |path| but "." and "..", in the order
  // the file system yields them, taken whole before returning; the directory
  // is closed again by then. OSError naming |path| when it cannot be listed
  // (not a directory, permission denied, vanished).
  virtual Status ListDirectory(const std::string& path,
                               std::vector<std::string>* names) = 0;

  // As ListDirectory, with what the listing says of each entry's type. The
  // default gives kUnknown for every entry.
  virtual Status ListDirectoryEntries(const std::string& path,
                                      std::vector<DirEntry>* entries);

  // Opens |path| for reading. Never blocks on a pipe or a device that was
  // swapped in after the caller's status test. IOError naming |path|.
  virtual Status OpenForRead(const std::string& path,
                             std::unique_ptr<ReadableFile>* file) = 0;

  // Whether what |path| names may differ with the thread that resolves it:
  // a directory of the process-information file system (/proc), where
  // /proc/thread-self is each thread's own, and /proc/self/fd lists the
  // descriptor table of whoever looks. Such a tree is walked on one
  // thread. The default asks the operating system (statfs of |path|).
  virtual bool DependsOnThread(const std::string& path);

  // Opens the directory |path| for lookups by name and, when |entries| is
  // not null, lists it as ListDirectoryEntries does. Fails as the listing
  // would. The default looks every entry up by its joined path.
  virtual Status OpenDirectory(const std::string& path,
                               std::vector<DirEntry>* entries,
                               std::unique_ptr<DirectoryHandle>* directory);
};

}  // namespace zemb

#endif  // ZEMB_SYSTEM_FILE_SYSTEM_H_
