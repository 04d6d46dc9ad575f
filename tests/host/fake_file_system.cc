/*
 * Keeps a directory tree in memory, as nodes looked up by full path. A test first builds the tree
 * with the Add calls, parents before children, and may then plant errors or a false size on nodes
 * that exist. Stat, ListDirectory and OpenForRead answer from those nodes and log themselves in
 * calls_, where closing a file is logged too, so a test can check the order of operations. An open
 * file goes back to its node on each call, so the file system has to outlive it.
 */
#include "tests/host/fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zemb::testing {

// Reads its node's content in pieces of at most 3 bytes, so the line count
// is exercised across block boundaries.
class FakeFile final : public ReadableFile {
 public:
  FakeFile(FakeFileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {
    ++fs_.open_files_;
  }
  // Undoes the constructor's count, so open_files_ returns to its old value only once every file
  // handed out has been destroyed.
  ~FakeFile() override {
    --fs_.open_files_;
    fs_.calls_.push_back("close " + path_);
  }

  // Content of 5 bytes arrives as 3, 2 and then 0, and 0 with an OK status marks the end. A
  // planted error is returned before got is set.
  Status Read(char* buffer, std::size_t capacity, std::size_t* got) override {
    const auto& node = fs_.nodes_.at(path_);
    if (node.read_error != 0) return Status::IOErrorNoPath(node.read_error);
    std::size_t n = std::min<std::size_t>(
        {capacity, 3, node.content.size() - offset_});
    std::memcpy(buffer, node.content.data() + offset_, n);
    offset_ += n;
    *got = n;
    return Status();
  }

  // A negative reported_size means the true content size. Stat does not look at this field, so a
  // planted size shows only through an open file.
  Status Size(std::int64_t* size) override {
    const auto& node = fs_.nodes_.at(path_);
    *size = node.reported_size >= 0
                ? node.reported_size
                : static_cast<std::int64_t>(node.content.size());
    return Status();
  }

 private:
  FakeFileSystem& fs_;
  std::string path_;
  std::size_t offset_ = 0;
};

FakeFileSystem::Node& FakeFileSystem::Add(const std::string& path,
                                          FileType type) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // For a path such as /x the slash itself is the parent, hence the length of 1. If the parent
    // has not been added, the node exists but no listing names it.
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
  // Zero keeps the number Add gave out. As Stat reports one device for all nodes, giving two
  // directories the same inode makes them look like one.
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

// The parent's listing names this entry, yet Stat reports it as missing.
FakeFileSystem& FakeFileSystem::AddDangling(const std::string& path) {
  Add(path, FileType::kMissing);
  return *this;
}

// The link shares its target's inode, so both look like one directory. Only the listing is
// redirected: a path below the link is found only if it was added itself. The target must already
// exist, as at() throws otherwise.
FakeFileSystem& FakeFileSystem::AddDirLink(const std::string& path,
                                           const std::string& target) {
  std::uint64_t inode = nodes_.at(target).inode;
  Node& node = Add(path, FileType::kDirectory);
  node.inode = inode;
  node.listing_of = target;
  return *this;
}

void FakeFileSystem::FailList(const std::string& path, int error_number) {
  nodes_.at(path).list_error = error_number;
}
void FakeFileSystem::FailOpen(const std::string& path, int error_number) {
  nodes_.at(path).open_error = error_number;
}
void FakeFileSystem::FailRead(const std::string& path, int error_number) {
  nodes_.at(path).read_error = error_number;
}
void FakeFileSystem::SetReportedSize(const std::string& path,
                                     std::int64_t size) {
  nodes_.at(path).reported_size = size;
}

FileStatus FakeFileSystem::Stat(const std::string& path) {
  calls_.push_back("stat " + path);
  FileStatus status;
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return status;
  status.type = it->second.type;
  status.device = 1;
  status.inode = it->second.inode;
  status.size = static_cast<std::int64_t>(it->second.content.size());
  return status;
}

Status FakeFileSystem::ListDirectory(const std::string& path,
                                     std::vector<std::string>* names) {
  calls_.push_back("list " + path);
  names->clear();
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return Status::OSError(ENOENT, path);
  // Tested before the type, so a node can still look like a directory to Stat and fail when
  // listed. The names are already cleared by then.
  if (it->second.list_error != 0) {
    return Status::OSError(it->second.list_error, path);
  }
  if (it->second.type != FileType::kDirectory) {
    return Status::OSError(ENOTDIR, path);
  }
  const Node& listed = it->second.listing_of.empty()
                           ? it->second
                           : nodes_.at(it->second.listing_of);
  *names = listed.children;
  return Status();
}

Status FakeFileSystem::OpenForRead(const std::string& path,
                                   std::unique_ptr<ReadableFile>* file) {
  calls_.push_back("open " + path);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return Status::IOError(ENOENT, path);
  if (it->second.open_error != 0) {
    return Status::IOError(it->second.open_error, path);
  }
  *file = std::make_unique<FakeFile>(*this, path);
  return Status();
}

}  // namespace zemb::testing
