#include "source/walk_filter.h"

#include <fnmatch.h>

#include <algorithm>

namespace zemb {
namespace {

bool HasMeta(std::string_view text) {
  return text.find_first_of("*?[\\") != std::string_view::npos;
}

// The part of |path| below the walk's top |top|: "" for the top itself,
// "a/b" for top/a/b (the walk joins names with "/", and not after a top
// that ends with one).
std::string_view Below(std::string_view top, std::string_view path) {
  path.remove_prefix(std::min(top.size(), path.size()));
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

NameGlob::NameGlob(std::string pattern) : pattern_(std::move(pattern)) {
  const std::string_view p = pattern_;
  if (!HasMeta(p)) {
    kind_ = Kind::kLiteral;
    fixed_ = pattern_;
  } else if (p.size() > 1 && p.front() == '*' && !HasMeta(p.substr(1))) {
    kind_ = Kind::kSuffix;
    fixed_ = p.substr(1);
  } else if (p.size() > 1 && p.back() == '*' &&
             !HasMeta(p.substr(0, p.size() - 1))) {
    kind_ = Kind::kPrefix;
    fixed_ = p.substr(0, p.size() - 1);
  } else {
    kind_ = Kind::kPattern;
  }
}

bool NameGlob::Matches(const std::string& name) const {
  switch (kind_) {
    case Kind::kLiteral:
      return name == fixed_;
    case Kind::kSuffix:
      return name.size() >= fixed_.size() &&
             name.compare(name.size() - fixed_.size(), fixed_.size(),
                          fixed_) == 0;
    case Kind::kPrefix:
      return name.compare(0, fixed_.size(), fixed_) == 0;
    case Kind::kPattern:
      return ::fnmatch(pattern_.c_str(), name.c_str(), 0) == 0;
  }
  return false;
}

// Wraps a handle of the file system behind, so that the sub-directories
// opened from it are filtered too.
class WalkFilter::Handle final : public DirectoryHandle {
 public:
  Handle(WalkFilter& filter, std::unique_ptr<DirectoryHandle> inner)
      : filter_(filter), inner_(std::move(inner)) {}

  FileStatus StatEntry(const std::string& name,
                       const std::string& path) override {
    return inner_->StatEntry(name, path);
  }
  Status OpenEntryForRead(const std::string& name, const std::string& path,
                          std::unique_ptr<ReadableFile>* file) override {
    return inner_->OpenEntryForRead(name, path, file);
  }
  Status OpenSubdirectory(const std::string& name, const std::string& path,
                          std::vector<DirEntry>* entries,
                          std::unique_ptr<DirectoryHandle>* directory) override {
    if (entries != nullptr && filter_.one_file_system_ &&
        filter_.Foreign(inner_->StatEntry(name, path))) {
      entries->clear();
      return filter_.FileSystem::OpenDirectory(path, nullptr, directory);
    }
    std::unique_ptr<DirectoryHandle> sub;
    Status s = inner_->OpenSubdirectory(name, path, entries, &sub);
    if (!s.ok()) return s;
    if (entries != nullptr) filter_.Filter(path, entries);
    *directory = std::make_unique<Handle>(filter_, std::move(sub));
    return Status();
  }

 private:
  WalkFilter& filter_;
  std::unique_ptr<DirectoryHandle> inner_;
};

WalkFilter::WalkFilter(FileSystem& base, const WalkFilterOptions& options)
    : base_(base),
      one_file_system_(options.one_file_system),
      git_(options.git) {
  for (const std::string& pattern : options.excludes) {
    excludes_.emplace_back(pattern);
  }
}

bool WalkFilter::LoadGit(const std::vector<std::string>& dirs,
                         std::string* error) {
  for (const std::string& dir : dirs) {
    if (tracked_by_dir_.count(dir) != 0) continue;
    if (base_.Stat(dir).type != FileType::kDirectory) continue;
    std::unique_ptr<GitTracked> tracked = GitTracked::Load(dir, error);
    if (tracked == nullptr) return false;
    tracked_by_dir_.emplace(dir, std::move(tracked));
  }
  return true;
}

void WalkFilter::BeginWalk(const std::string& dir) {
  top_ = dir;
  top_device_ = one_file_system_ ? base_.Stat(dir).device : 0;
  tracked_ = nullptr;
  if (git_) {
    auto found = tracked_by_dir_.find(dir);
    if (found != tracked_by_dir_.end()) tracked_ = found->second.get();
  }
}

bool WalkFilter::Foreign(const FileStatus& status) const {
  return status.type == FileType::kDirectory &&
         status.device != top_device_;
}

bool WalkFilter::Keep(std::string_view relative_dir, const DirEntry& entry,
                      std::string& scratch) const {
  for (const NameGlob& glob : excludes_) {
    if (glob.Matches(entry.name)) return false;
  }
  if (!git_) return true;
  if (tracked_ == nullptr) return false;
  scratch.assign(relative_dir);
  if (!scratch.empty()) scratch.push_back('/');
  scratch.append(entry.name);
  // Where the listing is sure of the type, a tracked path of the other
  // type (a file that became a directory, or the reverse) is not tracked.
  switch (entry.hint) {
    case EntryHint::kRegular:
      return tracked_->IsFile(scratch);
    case EntryHint::kDirectory:
      return tracked_->HoldsFiles(scratch);
    case EntryHint::kOther:
      return false;
    case EntryHint::kUnknown:
      break;
  }
  return tracked_->IsFile(scratch) || tracked_->HoldsFiles(scratch);
}

void WalkFilter::Filter(const std::string& path,
                        std::vector<DirEntry>* entries) const {
  if (excludes_.empty() && !git_) return;
  const std::string_view relative_dir = Below(top_, path);
  std::string scratch;
  std::erase_if(*entries, [&](const DirEntry& entry) {
    return !Keep(relative_dir, entry, scratch);
  });
}

Status WalkFilter::ListDirectory(const std::string& path,
                                 std::vector<std::string>* names) {
  if (one_file_system_ && Foreign(base_.Stat(path))) {
    names->clear();
    return Status();
  }
  if (!git_) {
    // No types needed: the names alone, as the walk asked.
    Status s = base_.ListDirectory(path, names);
    if (s.ok() && !excludes_.empty()) {
      std::erase_if(*names, [&](const std::string& name) {
        return std::any_of(excludes_.begin(), excludes_.end(),
                           [&](const NameGlob& glob) { return glob.Matches(name); });
      });
    }
    return s;
  }
  // --git takes the listing's types the way the walk on many threads gets
  // them, so both keep the same entries.
  std::vector<DirEntry> entries;
  Status s = base_.ListDirectoryEntries(path, &entries);
  names->clear();
  if (!s.ok()) return s;
  Filter(path, &entries);
  names->reserve(entries.size());
  for (DirEntry& entry : entries) names->push_back(std::move(entry.name));
  return Status();
}

Status WalkFilter::ListDirectoryEntries(const std::string& path,
                                        std::vector<DirEntry>* entries) {
  if (one_file_system_ && Foreign(base_.Stat(path))) {
    entries->clear();
    return Status();
  }
  Status s = base_.ListDirectoryEntries(path, entries);
  if (s.ok()) Filter(path, entries);
  return s;
}

Status WalkFilter::OpenDirectory(const std::string& path,
                                 std::vector<DirEntry>* entries,
                                 std::unique_ptr<DirectoryHandle>* directory) {
  if (entries != nullptr && one_file_system_ && Foreign(base_.Stat(path))) {
    entries->clear();
    return FileSystem::OpenDirectory(path, nullptr, directory);
  }
  std::unique_ptr<DirectoryHandle> inner;
  Status s = base_.OpenDirectory(path, entries, &inner);
  if (!s.ok()) return s;
  if (entries != nullptr) Filter(path, entries);
  *directory = std::make_unique<Handle>(*this, std::move(inner));
  return Status();
}

}  // namespace zemb
