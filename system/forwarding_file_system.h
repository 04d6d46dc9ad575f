// A FileSystem in front of another that passes every call on: a layer
// (or a test's fake) derives from it and overrides the calls it changes.
// Directories opened through it (FileSystem::OpenDirectory's handle) are
// listed and looked up through its own calls, unless it overrides that too.

#ifndef ZEMB_SYSTEM_FORWARDING_FILE_SYSTEM_H_
#define ZEMB_SYSTEM_FORWARDING_FILE_SYSTEM_H_

#include <memory>
#include <string>
#include <vector>

#include "system/file_system.h"

namespace zemb {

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
  bool DependsOnThread(const std::string& path) override {
    return base_.DependsOnThread(path);
  }

 protected:
  FileSystem& base() { return base_; }

 private:
  FileSystem& base_;
};

}  // namespace zemb

#endif  // ZEMB_SYSTEM_FORWARDING_FILE_SYSTEM_H_
