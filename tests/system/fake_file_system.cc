/*
 * Keeps a tree as a flat map from full path to node and answers file system calls from it. The Add
 * methods fill the map and each parent's list of names; the Fail and Set methods then change how
 * chosen paths answer. Path calls are logged before the node is looked up, so failed calls are
 * recorded too. An opened file keeps only its path and its own offset, and looks the node up again
 * on each read or status call. Walking threads share the map without a lock, which holds only
 * while nobody adds nodes; the log has its own mutex.
 */
#include "tests/system/fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zemb::testing {

// Reads its node's content in pieces of at most read_piece_ bytes.
class FakeFile final : public ReadableFile {
 public:
  // Keeps a reference to the fake, which must outlive the file because the destructor still counts
  // and logs there.
  FakeFile(FakeFileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {
    ++fs_.open_files_;
  }
  ~FakeFile() override {
    --fs_.open_files_;
    fs_.Log("close " + path_);
  }

  // Sequential reads go through ReadAt and advance the offset only on success, so a failed read
  // leaves the position unchanged.
  Status Read(char* buffer, std::size_t capacity, std::size_t* got) override {
    Status s = ReadAt(buffer, capacity, static_cast<std::int64_t>(offset_), got);
    if (s.ok()) offset_ += *got;
    return s;
  }

  Status ReadAt(char* buffer, std::size_t capacity, std::int64_t offset,
                std::size_t* got) override {
    const auto& node = fs_.nodes_.at(path_);
    if (node.read_error != 0) return Status::IOErrorNoPath(node.read_error);
    // Clamping the offset to the size keeps the subtraction below from wrapping. With 8 bytes of
    // content and a piece of 3, successive large reads yield 3, 3, 2 and then 0, which marks the
    // end.
    std::size_t at = std::min(static_cast<std::size_t>(offset), node.content.size());
    std::size_t n = std::min<std::size_t>({capacity, fs_.read_piece_, node.content.size() - at});
    std::memcpy(buffer, node.content.data() + at, n);
    *got = n;
    return Status();
  }

  // Reports the size set by SetReportedSize, if not negative, so a test can make it disagree with
  // the bytes that reads deliver.
  Status Stat(FileStatus* status) override {
    const auto& node = fs_.nodes_.at(path_);
    status->type = node.type;
    status->device = 1;
    status->inode = node.inode;
    status->size = node.reported_size >= 0
                       ? node.reported_size
                       : static_cast<std::int64_t>(node.content.size());
    return Status();
  }

 private:
  FakeFileSystem& fs_;
  std::string path_;
  std::size_t offset_ = 0;
};

// Links the new name into its parent only if the parent is already there, so add directories from
// the top down. Each call appends the name, even for a path added before.
FakeFileSystem::Node& FakeFileSystem::Add(const std::string& path,
                                          FileType type) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // "/a/b" gives "/a", while "/a" has its slash at 0 and gives "/" rather than an empty key.
    std::string parent = path.substr(0, slash == 0 ? 1 : slash);
    auto it = nodes_.find(parent);
    if (it != nodes_.end()) it->second.children.push_back(path.substr(slash + 1));
  }
  Node& node = nodes_[path];
  node.type = type;
  node.inode = next_inode_++;
  return node;
}

FakeFileSystem& FakeFileSystem::AddDir(const std::string& path,
                                       std::uint64_t inode) {
  Node& node = Add(path, FileType::kDirectory);
  // Zero keeps the number Add handed out; any other value lets a test give two directories the
  // same identity.
  if (inode != 0) node.inode = inode;
  return *this;
}

FakeFileSystem& FakeFileSystem::AddFile(const std::string& path,
                                        std::string content) {
  Add(path, FileType::kRegular).content = std::move(content);
  return *this;
}

FakeFileSystem& FakeFileSystem::AddOther(const std::string& path) {
  Add(path, FileType::kOther);
  return *this;
}

FakeFileSystem& FakeFileSystem::AddDangling(const std::string& path) {
  Add(path, FileType::kMissing);
  return *this;
}

FakeFileSystem& FakeFileSystem::AddDirLink(const std::string& path,
                                           const std::string& target) {
  // The target must have been added already, since at() throws for an unknown path.
  std::uint64_t inode = nodes_.at(target).inode;
  Node& node = Add(path, FileType::kDirectory);
  node.inode = inode;
  node.listing_of = target;
  return *this;
}

// Like the other setters that use at(), this throws std::out_of_range for a path not yet added.
void FakeFileSystem::FailList(const std::string& path, int error_number) {
  nodes_.at(path).list_error = error_number;
}
void FakeFileSystem::FailOpen(const std::string& path, int error_number) {
  nodes_.at(path).open_error = error_number;
}
void FakeFileSystem::FailStat(const std::string& path) {
  nodes_.at(path).stat_fails = true;
}
void FakeFileSystem::FailRead(const std::string& path, int error_number) {
  nodes_.at(path).read_error = error_number;
}
void FakeFileSystem::SetReportedSize(const std::string& path,
                                     std::int64_t size) {
  nodes_.at(path).reported_size = size;
}

void FakeFileSystem::SetThreadDependent(const std::string& path) {
  thread_dependent_ = path;
}

// The added slash keeps the match to whole names: "/proc" covers "/proc/1" but not "/process".
bool FakeFileSystem::DependsOnThread(const std::string& path) {
  return !thread_dependent_.empty() &&
         (path == thread_dependent_ ||
          path.rfind(thread_dependent_ + "/", 0) == 0);
}

void FakeFileSystem::Log(std::string call) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeFileSystem::calls() const {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  return calls_;
}

FileStatus FakeFileSystem::Stat(const std::string& path) {
  Log("stat " + path);
  FileStatus status;
  auto it = nodes_.find(path);
  // An unknown path and a failing one both return the default status, with no error number to tell
  // them apart.
  if (it == nodes_.end() || it->second.stat_fails) return status;
  status.type = it->second.type;
  status.device = DependsOnThread(path) ? 2 : 1;
  status.inode = it->second.inode;
  status.size = static_cast<std::int64_t>(it->second.content.size());
  return status;
}

Status FakeFileSystem::ListDirectory(const std::string& path,
                                     std::vector<std::string>* names) {
  Log("list " + path);
  names->clear();
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return Status::OSError(ENOENT, path);
  // An injected error is checked before the type, so it also wins over ENOTDIR on a non-directory.
  if (it->second.list_error != 0) {
    return Status::OSError(it->second.list_error, path);
  }
  if (it->second.type != FileType::kDirectory) {
    return Status::OSError(ENOTDIR, path);
  }
  // A link has no children of its own; reading the target's list here also shows names added to it
  // after the link.
  const Node& listed = it->second.listing_of.empty()
                           ? it->second
                           : nodes_.at(it->second.listing_of);
  *names = listed.children;
  return Status();
}

Status FakeFileSystem::ListDirectoryEntries(const std::string& path,
                                           std::vector<DirEntry>* entries) {
  Status s = FileSystem::ListDirectoryEntries(path, entries);
  if (!listing_hints_) return s;
  for (DirEntry& entry : *entries) {
    auto it = nodes_.find(path + "/" + entry.name);
    // Links and unknown names keep the hint the base class left, as dangling names do below.
    if (it == nodes_.end() || !it->second.listing_of.empty()) continue;
    switch (it->second.type) {
      case FileType::kRegular:
        entry.hint = EntryHint::kRegular;
        break;
      case FileType::kDirectory:
        entry.hint = EntryHint::kDirectory;
        break;
      case FileType::kOther:
        entry.hint = EntryHint::kOther;
        break;
      case FileType::kMissing:
        break;
    }
  }
  return s;
}

Status FakeFileSystem::OpenForRead(const std::string& path,
                                   std::unique_ptr<ReadableFile>* file) {
  Log("open " + path);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return Status::IOError(ENOENT, path);
  // Failing before a FakeFile exists leaves the open count unchanged and logs no matching "close".
  if (it->second.open_error != 0) {
    return Status::IOError(it->second.open_error, path);
  }
  *file = std::make_unique<FakeFile>(*this, path);
  return Status();
}

}  // namespace zemb::testing
