// WalkFilter: a FileSystem in front of another that hides entries from the
// walk, for zemb's --exclude, --one-file-system and --git.
//
// Both walks (on one thread and on many) learn what a directory holds only
// through a listing: ListDirectory, ListDirectoryEntries, OpenDirectory or
// DirectoryHandle::OpenSubdirectory. An entry left out of the listing is
// neither counted nor walked, exactly as if it were not there; everything
// else goes straight through to the file system behind.

#ifndef ZEMB_SOURCE_WALK_FILTER_H_
#define ZEMB_SOURCE_WALK_FILTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "source/git_tracked.h"
#include "system/file_system.h"

namespace zemb {

// A shell pattern (fnmatch(3) without flags) matched against a name. The
// patterns users give most ("build", "*.o", "tmp*") are matched without
// calling fnmatch.
class NameGlob final {
 public:
  explicit NameGlob(std::string pattern);
  bool Matches(const std::string& name) const;

 private:
  enum class Kind { kLiteral, kSuffix, kPrefix, kPattern };
  std::string pattern_;
  std::string fixed_;  // the literal part for all but kPattern
  Kind kind_;
};

struct WalkFilterOptions {
  std::vector<std::string> excludes;  // entry names to leave out
  bool one_file_system = false;       // leave directories of other devices
  bool git = false;                   // leave what the Git index does not hold
};

// Thread-safe for the walk: BeginWalk is called between walks only.
class WalkFilter final : public FileSystem {
 public:
  WalkFilter(FileSystem& base, const WalkFilterOptions& options);

  // For --git: loads the tracked set of each directory in |dirs| that is a
  // directory (others are left to fail in the walk as they do). False with
  // *error (a sentence naming the directory) at the first one in no work
  // tree.
  bool LoadGit(const std::vector<std::string>& dirs, std::string* error);

  // A walk of the top directory |dir| begins: its device is the one that
  // -x keeps to, its tracked set (from LoadGit) the one --git keeps to.
  void BeginWalk(const std::string& dir);

  FileStatus Stat(const std::string& path) override { return base_.Stat(path); }
  Status ListDirectory(const std::string& path,
                       std::vector<std::string>* names) override;
  Status ListDirectoryEntries(const std::string& path,
                              std::vector<DirEntry>* entries) override;
  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override {
    return base_.OpenForRead(path, file);
  }
  Status OpenDirectory(const std::string& path, std::vector<DirEntry>* entries,
                       std::unique_ptr<DirectoryHandle>* directory) override;

 private:
  class Handle;

  // With -x: whether what has the status |status| is a directory on
  // another device than the top, to be listed as empty.
  bool Foreign(const FileStatus& status) const;
  // Drops the entries of the directory |path| that are not to be seen.
  void Filter(const std::string& path, std::vector<DirEntry>* entries) const;
  bool Keep(std::string_view relative_dir, const DirEntry& entry,
            std::string& scratch) const;

  FileSystem& base_;
  std::vector<NameGlob> excludes_;
  const bool one_file_system_;
  const bool git_;
  std::map<std::string, std::unique_ptr<GitTracked>> tracked_by_dir_;
  // Of the walk under way.
  std::string top_;
  std::uint64_t top_device_ = 0;
  const GitTracked* tracked_ = nullptr;
};

}  // namespace zemb

#endif  // ZEMB_SOURCE_WALK_FILTER_H_
