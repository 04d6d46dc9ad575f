// A FileSystem in front of another that passes every call on: tests derive
// from it and override the one call they change. Listings opened through
// it (FileSystem::OpenDirectory's handle) come back through its own calls.

#ifndef ZEMB_TESTS_SUPPORT_FORWARDING_FILE_SYSTEM_H_
#define ZEMB_TESTS_SUPPORT_FORWARDING_FILE_SYSTEM_H_

#include <memory>
#include <string>
#include <vector>

#include "system/file_system.h"

namespace zemb {
namespace testing {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& base) : base_(base) {}

  FileStatus Stat(const std::string& path) override { return base_.Stat(path); }
  Status ListDirectory(const std::string& path,
                       std::vector<std::string>* names) override {
    return base_.ListDirectory(path, names);
  }
  Status ListDirectoryEntries(const std::string& path,
                              std::vector<DirEntry>* entries) override {
    return base_.ListDirectoryEntries(path, entries);
  }
  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override {
    return base_.OpenForRead(path, file);
  }

 protected:
  FileSystem& base() { return base_; }

 private:
  FileSystem& base_;
};

}  // namespace testing
}  // namespace zemb

#endif  // ZEMB_TESTS_SUPPORT_FORWARDING_FILE_SYSTEM_H_
