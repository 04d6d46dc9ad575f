/*
 * Supplies FileSystem's default directory operations on top of an implementation's own
 * ListDirectory, Stat and OpenForRead. OpenDirectory lists through the virtual
 * ListDirectoryEntries, then hands out a handle that holds no directory open and sends each lookup
 * back to the file system by its joined path.
 */
#include "system/file_system.h"

namespace zemb {

Status FileSystem::ListDirectoryEntries(const std::string& path,
                                        std::vector<DirEntry>* entries) {
  std::vector<std::string> names;
  Status s = ListDirectory(path, &names);
  entries->clear();
  entries->reserve(names.size());
  for (std::string& name : names) {
    entries->push_back(DirEntry{std::move(name), EntryHint::kUnknown});
  }
  return s;
}

namespace {

// Looks entries up through the file system by their joined paths.
class PathDirectoryHandle final : public DirectoryHandle {
 public:
  // Only a reference is kept, so the file system must outlive the handle.
  explicit PathDirectoryHandle(FileSystem& file_system)
      : file_system_(file_system) {}
  FileStatus StatEntry(const std::string&, const std::string& path) override {
    return file_system_.Stat(path);
  }
  Status OpenEntryForRead(const std::string&, const std::string& path,
                          std::unique_ptr<ReadableFile>* file) override {
    return file_system_.OpenForRead(path, file);
  }
  Status OpenSubdirectory(const std::string&, const std::string& path,
                          std::vector<DirEntry>* entries,
                          std::unique_ptr<DirectoryHandle>* directory) override {
    // This call is virtual, so an overriding OpenDirectory also decides which handle a
    // sub-directory gets.
    return file_system_.OpenDirectory(path, entries, directory);
  }

 private:
  FileSystem& file_system_;
};

}  // namespace

Status FileSystem::OpenDirectory(const std::string& path,
                                 std::vector<DirEntry>* entries,
                                 std::unique_ptr<DirectoryHandle>* directory) {
  if (entries != nullptr) {
    // A failed listing returns before |*directory| is assigned, so the caller's handle stays as it
    // was.
    if (Status s = ListDirectoryEntries(path, entries); !s.ok()) return s;
  }
  *directory = std::make_unique<PathDirectoryHandle>(*this);
  return Status();
}

}  // namespace zemb
