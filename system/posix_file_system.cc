#include "system/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

#include "system/direct_calls.h"
#include "system/unique_fd.h"

namespace zemb {
namespace {

FileType TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISREG(mode)) return FileType::kRegular;
  return FileType::kOther;
}

FileStatus StatusOf(const struct stat& st) {
  FileStatus result;
  result.type = TypeOf(st.st_mode);
  result.device = st.st_dev;
  result.inode = st.st_ino;
  result.size = st.st_size;
  return result;
}

// Whether reads on the file system of the open file |fd| (whose device is
// |device|) fall short only at the end of a regular file: those that read
// through the page cache up to the inode's size. Asked once per device and
// thread; a walk seldom leaves its first device.
bool ShortReadIsEnd(int fd, dev_t device) {
  thread_local dev_t cached_device = 0;
  thread_local bool cached = false;
  thread_local bool answer = false;
  if (cached && cached_device == device) return answer;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      answer = true;
      break;
    default:
      answer = false;
  }
  cached_device = device;
  cached = true;
  return answer;
}

// O_NONBLOCK: a pipe or device put in place of a file after the caller's
// regular-file test must not hang the walk. It changes nothing for a
// regular file.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// O_DIRECTORY keeps a FIFO swapped in after the caller's test from
// blocking the open; O_NONBLOCK covers the rest.
constexpr int kDirectoryFlags =
    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(UniqueFd fd, const std::string& path)
      : fd_(std::move(fd)), path_(&path) {}

  // The object again, for another file (the old one closed).
  void Reopen(UniqueFd fd, const std::string& path) {
    fd_ = std::move(fd);
    path_ = &path;
  }

  void Close() override { fd_ = UniqueFd(); }

  Status Read(char* buffer, std::size_t capacity, std::size_t* got) override {
    for (;;) {
      ssize_t n = DirectRead(fd_.get(), buffer, capacity);
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return Status();
      }
      if (errno == EINTR) continue;
      // A directory swapped in after the caller's test: the host's open()
      // reports that one with the file's name.
      if (errno == EISDIR) return Status::IOError(errno, *path_);
      return Status::IOErrorNoPath(errno);
    }
  }

  Status ReadAt(char* buffer, std::size_t capacity, std::int64_t offset,
                std::size_t* got) override {
    for (;;) {
      ssize_t n = ::pread(fd_.get(), buffer, capacity, offset);
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return Status();
      }
      if (errno == EINTR) continue;
      if (errno == EISDIR) return Status::IOError(errno, *path_);
      return Status::IOErrorNoPath(errno);
    }
  }

  Status Stat(FileStatus* status) override {
    struct stat st;
    if (DirectFstat(fd_.get(), &st) != 0) return Status::OSError(errno, *path_);
    *status = StatusOf(st);
    status->short_read_is_end =
        S_ISREG(st.st_mode) && ShortReadIsEnd(fd_.get(), st.st_dev);
    return Status();
  }

 private:
  UniqueFd fd_;
  const std::string* path_;  // outlives the file: the caller's path
};

}  // namespace

FileStatus PosixFileSystem::Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStatus();
  return StatusOf(st);
}

// The base class's answer, for every file system of real paths: asks the
// operating system which file system |path| leads to.
bool FileSystem::DependsOnThread(const std::string& path) {
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 &&
         static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC;
}

namespace {

EntryHint HintOf(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryHint::kRegular;
    case DT_DIR:
      return EntryHint::kDirectory;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return EntryHint::kOther;
    default:  // DT_LNK must be followed; DT_UNKNOWN says nothing
      return EntryHint::kUnknown;
  }
}

// Reads every entry of the directory open as |fd| but "." and "..",
// handing each to |add|, straight from the kernel's records (getdents64 on
// the descriptor itself: no stream around it, whose setup costs a status
// call and two descriptor-flag calls). |path| names the directory in a
// failure. Room in *listing (which |add| appends to) is made once per
// call for the records it returned, so that a directory of up to about
// 1,000 entries is listed into one allocation, not one per doubling (the
// holes those leave behind made a long walk's heap grow).
template <typename Listing, typename Add>
Status ReadEntries(int fd, const std::string& path, Listing* listing, Add add) {
  // About 1,000 entries of common names per call; on the stack, as workers
  // list one directory at a time.
  alignas(8) char records[32 * 1024];
  for (;;) {
    ssize_t got = ::getdents64(fd, records, sizeof(records));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::OSError(errno, path);
    if (got == 0) return Status();
    std::size_t count = 0;
    for (ssize_t at = 0; at < got; ++count) {
      at += reinterpret_cast<const struct dirent64*>(records + at)->d_reclen;
    }
    const std::size_t wanted = listing->size() + count;
    if (wanted > listing->capacity()) {
      listing->reserve(std::max(wanted, 2 * listing->capacity()));
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(records + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' &&
          (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      add(name, entry->d_type);
    }
  }
}

// Opens the directory |path| for reading its entries.
Status OpenDir(const std::string& path, UniqueFd* fd) {
  int got = ::open(path.c_str(), kDirectoryFlags);
  if (got < 0) return Status::OSError(errno, path);
  fd->Reset(got);
  return Status();
}

// Lists |path| whole and closes it again.
template <typename Listing, typename Add>
Status ReadDirectory(const std::string& path, Listing* listing, Add add) {
  UniqueFd fd;
  if (Status s = OpenDir(path, &fd); !s.ok()) return s;
  return ReadEntries(fd.get(), path, listing, add);
}

// Entries looked up relative to the directory's descriptor.
class PosixDirectoryHandle final : public DirectoryHandle {
 public:
  explicit PosixDirectoryHandle(UniqueFd fd) : fd_(std::move(fd)) {}

  // A joined path too long for the operating system cannot be looked up
  // by path; that it can be reached from its directory must not make it
  // count, or the result would depend on how it was looked up.
  FileStatus StatEntry(const std::string& name, const std::string& path) override {
    if (path.size() >= PATH_MAX) return FileStatus();
    struct stat st;
    if (::fstatat(fd_.get(), name.c_str(), &st, 0) != 0) return FileStatus();
    return StatusOf(st);
  }

  Status OpenEntryForRead(const std::string& name, const std::string& path,
                          std::unique_ptr<ReadableFile>* file) override {
    if (path.size() >= PATH_MAX) return Status::IOError(ENAMETOOLONG, path);
    int fd;
    do {
      fd = DirectOpenAt(fd_.get(), name.c_str(), kFileFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::IOError(errno, path);
    // The caller's file object of the last file, reused: a type test
    // rather than a dynamic_cast, which walked the class tree per file.
    if (ReadableFile* reused = file->get();
        reused != nullptr && typeid(*reused) == typeid(PosixReadableFile)) {
      static_cast<PosixReadableFile*>(reused)->Reopen(UniqueFd(fd), path);
      return Status();
    }
    *file = std::make_unique<PosixReadableFile>(UniqueFd(fd), path);
    return Status();
  }

  Status OpenSubdirectory(const std::string& name, const std::string& path,
                          std::vector<DirEntry>* entries,
                          std::unique_ptr<DirectoryHandle>* directory) override;

 private:
  const UniqueFd fd_;
};

}  // namespace

Status PosixFileSystem::ListDirectory(const std::string& path,
                                      std::vector<std::string>* names) {
  names->clear();
  Status s = ReadDirectory(
      path, names,
      [names](const char* name, unsigned char) { names->emplace_back(name); });
  if (!s.ok()) names->clear();
  return s;
}

Status PosixFileSystem::ListDirectoryEntries(const std::string& path,
                                             std::vector<DirEntry>* entries) {
  entries->clear();
  Status s = ReadDirectory(path, entries,
                           [entries](const char* name, unsigned char type) {
                             entries->push_back(DirEntry{name, HintOf(type)});
                           });
  if (!s.ok()) entries->clear();
  return s;
}

Status PosixFileSystem::OpenForRead(const std::string& path,
                                    std::unique_ptr<ReadableFile>* file) {
  int fd;
  do {
    fd = ::open(path.c_str(), kFileFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::IOError(errno, path);
  *file = std::make_unique<PosixReadableFile>(UniqueFd(fd), path);
  return Status();
}

// Lists the directory open as |fd| into |entries| and hands it to a
// handle.
Status ListInto(UniqueFd fd, const std::string& path,
                std::vector<DirEntry>* entries,
                std::unique_ptr<DirectoryHandle>* directory) {
  entries->clear();
  Status s = ReadEntries(fd.get(), path, entries,
                         [entries](const char* name, unsigned char type) {
                           entries->push_back(DirEntry{name, HintOf(type)});
                         });
  if (!s.ok()) {
    entries->clear();
    return s;
  }
  std::unique_ptr<PosixDirectoryHandle> handle(
      new (std::nothrow) PosixDirectoryHandle(std::move(fd)));
  if (handle == nullptr) {
    entries->clear();
    return Status::MemoryError();
  }
  *directory = std::move(handle);
  return Status();
}

Status PosixDirectoryHandle::OpenSubdirectory(
    const std::string& name, const std::string& path,
    std::vector<DirEntry>* entries,
    std::unique_ptr<DirectoryHandle>* directory) {
  if (path.size() >= PATH_MAX) return Status::OSError(ENAMETOOLONG, path);
  int fd = ::openat(fd_.get(), name.c_str(), kDirectoryFlags);
  if (fd < 0) return Status::OSError(errno, path);
  return ListInto(UniqueFd(fd), path, entries, directory);
}

Status PosixFileSystem::OpenDirectory(
    const std::string& path, std::vector<DirEntry>* entries,
    std::unique_ptr<DirectoryHandle>* directory) {
  if (entries == nullptr) {
    // Only for lookups: a path descriptor is enough and cheaper.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Status::OSError(errno, path);
    auto* handle = new (std::nothrow) PosixDirectoryHandle(std::move(fd));
    if (handle == nullptr) return Status::MemoryError();
    directory->reset(handle);
    return Status();
  }
  UniqueFd fd;
  if (Status s = OpenDir(path, &fd); !s.ok()) return s;
  return ListInto(std::move(fd), path, entries, directory);
}

}  // namespace zemb
