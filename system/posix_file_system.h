// The FileSystem of the operating system, through POSIX calls.

#ifndef ZEMB_SYSTEM_POSIX_FILE_SYSTEM_H_
#define ZEMB_SYSTEM_POSIX_FILE_SYSTEM_H_

#include "system/file_system.h"

namespace zemb {

// Stateless, so one instance may serve any number of threads.
class PosixFileSystem final : public FileSystem {
 public:
  FileStatus Stat(const std::string& path) override;
  Status ListDirectory(const std::string& path,
                       std::vector<std::string>* names) override;
  Status ListDirectoryEntries(const std::string& path,
                              std::vector<DirEntry>* entries) override;
  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override;
  Status OpenDirectory(const std::string& path, std::vector<DirEntry>* entries,
                       std::unique_ptr<DirectoryHandle>* directory) override;
};

}  // namespace zemb

#endif  // ZEMB_SYSTEM_POSIX_FILE_SYSTEM_H_
