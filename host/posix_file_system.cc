#include "host/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/unique_fd.h"

namespace zemb {
namespace {

FileType TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISREG(mode)) return FileType::kRegular;
  return FileType::kOther;
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(UniqueFd fd, const std::string& path)
      : fd_(std::move(fd)), path_(path) {}

  Status Read(char* buffer, std::size_t capacity, std::size_t* got) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return Status();
      }
      if (errno == EINTR) continue;
      // A directory swapped in after the caller's test: the host's open()
      // reports that one with the file's name.
      if (errno == EISDIR) return Status::IOError(errno, path_);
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
      if (errno == EISDIR) return Status::IOError(errno, path_);
      return Status::IOErrorNoPath(errno);
    }
  }

  Status Stat(FileStatus* status) override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return Status::OSError(errno, path_);
    status->type = TypeOf(st.st_mode);
    status->device = st.st_dev;
    status->inode = st.st_ino;
    status->size = st.st_size;
    return Status();
  }

 private:
  UniqueFd fd_;
  const std::string& path_;  // outlives the file: the caller's path
};

}  // namespace

FileStatus PosixFileSystem::Stat(const std::string& path) {
  FileStatus result;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return result;
  result.type = TypeOf(st.st_mode);
  result.device = st.st_dev;
  result.inode = st.st_ino;
  result.size = st.st_size;
  return result;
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

// Reads every entry of the directory |path| but "." and "..", handing each
// to |add|, and closes the directory before returning.
template <typename Add>
Status ReadDirectory(const std::string& path, Add add) {
  // O_DIRECTORY keeps a FIFO swapped in after the caller's test from
  // blocking the open; O_NONBLOCK covers the rest.
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Status::OSError(errno, path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return Status::OSError(error, path);
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int error = errno;
      ::closedir(dir);
      if (error != 0) return Status::OSError(error, path);
      return Status();
    }
    const char* name = entry->d_name;
    if (name[0] == '.' &&
        (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    add(name, entry->d_type);
  }
}

}  // namespace

Status PosixFileSystem::ListDirectory(const std::string& path,
                                      std::vector<std::string>* names) {
  names->clear();
  Status s = ReadDirectory(
      path, [names](const char* name, unsigned char) { names->emplace_back(name); });
  if (!s.ok()) names->clear();
  return s;
}

Status PosixFileSystem::ListDirectoryEntries(const std::string& path,
                                             std::vector<DirEntry>* entries) {
  entries->clear();
  Status s = ReadDirectory(path, [entries](const char* name, unsigned char type) {
    entries->push_back(DirEntry{name, HintOf(type)});
  });
  if (!s.ok()) entries->clear();
  return s;
}

Status PosixFileSystem::OpenForRead(const std::string& path,
                                    std::unique_ptr<ReadableFile>* file) {
  int fd;
  do {
    // O_NONBLOCK: a pipe or device put in place of the file after the
    // caller's regular-file test must not hang the walk. It changes nothing
    // for a regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::IOError(errno, path);
  *file = std::make_unique<PosixReadableFile>(UniqueFd(fd), path);
  return Status();
}

}  // namespace zemb
