// WalkFilter: a FileSystem in front of another that hides entries from the
// walk: VCS folders and what ignore files leave out (source/ignore_rules.h),
// and zemb's --exclude, --one-file-system and --git.
//
// Both walks (on one thread and on many) learn what a directory holds only
// through a listing: ListDirectory, ListDirectoryEntries, OpenDirectory or
// DirectoryHandle::OpenSubdirectory. An entry left out of the listing is
// neither counted nor walked, exactly as if it were not there; everything
// else goes straight through to the file system behind.

#ifndef ZEMB_SOURCE_WALK_FILTER_H_
#define ZEMB_SOURCE_WALK_FILTER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "source/git_tracked.h"
#include "source/ignore_rules.h"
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
  // Entries to leave out: a glob without "/" is matched against names
  // (fnmatch(3), in the locale); one with "/", against the path below the
  // top by Git's rules (source/wildmatch.h: a leading "/" anchors, a
  // trailing one means folders only, "**" any folders).
  std::vector<std::string> excludes;
  bool one_file_system = false;  // leave directories of other devices
  bool git = false;              // leave what the Git index does not hold
  // Leave VCS folders (.git, .hg, .svn, .bzr, _darcs) and what the ignore
  // files leave out. --git takes precedence: with it, what the index
  // holds is kept, ignored or not.
  bool ignore_rules = false;
  bool no_follow = false;  // leave out symbolic links (-P)
  // Keep each file (device and inode) once per walk, whatever its names
  // (--unique). Which name is kept may vary with the walk's threads.
  bool unique = false;
  std::vector<std::string> exclude_dirs;  // globs against folder names
  // Files whose report key (core/extension_key.h) is not / is among these.
  std::vector<std::string> include_exts;  // empty: every key
  std::vector<std::string> exclude_exts;
  // How many folders' compiled ignore rules are kept at once; past it the
  // ones used longest ago are let go, and compiled again from their files
  // when the walk needs them once more (memory stays bounded however many
  // ignore files a tree holds). Small in tests, to make that happen.
  std::size_t max_kept_rules = 64;
};

// Whether |name| in a listing is a VCS folder's (or, for ".git", a Git
// file's) that the walk leaves alone; |is_folder| is asked only for a
// name that is one.
bool IsVcsEntry(std::string_view name, const std::function<bool()>& is_folder);

// Thread-safe for the walk: BeginWalk is called between walks only.
class WalkFilter final : public FileSystem {
 public:
  WalkFilter(FileSystem& base, const WalkFilterOptions& options);

  // For --git: loads the tracked set of each directory in |dirs| that is a
  // directory (others are left to fail in the walk as they do). False with
  // *error (a sentence naming the directory) at the first one in no work
  // tree.
  // *problem (when not null) says why, as GitTracked::Load does.
  bool LoadGit(const std::vector<std::string>& dirs, std::string* error,
               GitProblem* problem = nullptr);

  // A walk of the top directory |dir| begins: its device is the one that
  // -x keeps to, its tracked set (from LoadGit) the one --git keeps to.
  void BeginWalk(const std::string& dir);

  // How many entries (files and folders, each folder once, not what it
  // holds) the ignore rules and VCS folders left out of the walk under way
  // so far.
  std::int64_t ignored() const {
    return ignored_.load(std::memory_order_relaxed);
  }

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
  // Whether any entry may be left out.
  bool Filters() const {
    return !excludes_.empty() || !path_excludes_.empty() ||
           !exclude_dirs_.empty() || !include_exts_.empty() ||
           !exclude_exts_.empty() || git_ || ignore_ || no_follow_ || unique_;
  }
  // Drops the entries of the directory |path| that are not to be seen.
  void Filter(const std::string& path, std::vector<DirEntry>* entries);
  bool Keep(const std::string& path, std::string_view relative_dir,
            const DirEntry& entry, const IgnoreNode* rules,
            const std::function<bool()>& is_folder, std::string& scratch,
            std::int64_t* ignored);
  // Whether |entry| of the directory |path| is a folder (or a link to one).
  bool IsFolder(const std::string& path, const DirEntry& entry);
  // --git: whether the index holds |entry| or, for a folder, files in it.
  bool Tracked(std::string_view relative_dir, const DirEntry& entry,
               std::string& scratch) const;

  // The ignore rules in force in a folder: |node| (null: none), valid while
  // |hold| is, or |*keeper| (the calling thread's, kept until it looks up
  // other rules), or else for the whole walk (the top's).
  struct Rules {
    const IgnoreNode* node = nullptr;
    std::shared_ptr<const IgnoreNode> hold;
    const std::shared_ptr<const IgnoreNode>* keeper = nullptr;
  };
  // The ignore rules that hold in the directory |path| (|relative_dir|
  // below the top), given its listing: its parent's, and its own ignore
  // files' when it has any. Compiled once, as the walk enters it.
  Rules EnterFolder(const std::string& path, std::string_view relative_dir,
                    const std::vector<DirEntry>& entries);

  // The folders entered so far that have ignore files of their own (by
  // path below the top), which files those are, and their compiled rules
  // while they are kept (at most max_kept_rules_ at once). The top's are
  // apart, kept for the whole walk. Listings come from many threads at
  // once.
  struct RuleFiles {
    bool repository = false;  // a .git of its own: a chain of its own
    bool gitignore = false;
    bool dot_ignore = false;
    bool any() const { return repository || gitignore || dot_ignore; }
  };
  struct FolderRules {
    std::string dir;
    std::size_t hash = 0;
    RuleFiles files;
    // What changes has a cache line of its own, apart from what lookups
    // read. |mutex| guards the copies of |rules| that readers make.
    alignas(64) std::mutex mutex;
    // Null: let go. Changed under both nodes_mutex_ and |mutex|.
    std::shared_ptr<const IgnoreNode> rules;
    std::atomic<std::uint64_t> last_use{0};
  };
  // The FolderRules by path, looked up without a lock: slots are filled
  // once (under nodes_mutex_) and never emptied during a walk; a full
  // table is copied into one twice its size, and the old one stays until
  // the walk ends, for the lookups still reading it.
  struct FolderIndex {
    explicit FolderIndex(std::size_t capacity);
    FolderRules* Find(std::string_view dir, std::size_t hash) const;
    void Insert(FolderRules* folder);  // under nodes_mutex_, with room
    struct Slot {
      std::atomic<std::size_t> hash;  // of |folder|, set before it
      std::atomic<FolderRules*> folder;
    };
    std::size_t mask;
    std::unique_ptr<Slot[]> slots;
    std::size_t count = 0;
  };

  // Compiles the rules of the folder |path| (|relative_dir| below the top)
  // from its ignore files |files|, on top of |parent|.
  std::shared_ptr<const IgnoreNode> BuildRules(
      const std::string& path, std::string_view relative_dir,
      std::shared_ptr<const IgnoreNode> parent, RuleFiles files);
  // The rules of |folder|, compiled again when they were let go.
  Rules RulesAt(FolderRules& folder);
  // The rules that hold in |relative_dir| from the folders above it.
  Rules RulesAbove(std::string_view relative_dir);
  // |rules| as a pointer that keeps them.
  std::shared_ptr<const IgnoreNode> Shared(const Rules& rules);
  // Keeps |rules| as those of the folder |dir| (registered when new),
  // letting go of the rules used longest ago when too many are kept. Gives
  // the rules kept: another thread's, when it compiled them first.
  Rules KeepRules(std::string_view dir, std::size_t hash, RuleFiles files,
                  std::shared_ptr<const IgnoreNode> rules);
  // Lets go of about half the kept rules, those used longest ago, but not
  // |keep|'s, into |gone|. Under nodes_mutex_.
  void LetGo(const FolderRules* keep,
             std::vector<std::shared_ptr<const IgnoreNode>>* gone);
  void Touch(FolderRules& folder) {
    const std::uint64_t now = clock_.load(std::memory_order_relaxed);
    // Written only when it changes, so that the line stays shared.
    if (folder.last_use.load(std::memory_order_relaxed) != now) {
      folder.last_use.store(now, std::memory_order_relaxed);
    }
  }

  FileSystem& base_;
  std::vector<NameGlob> excludes_;
  std::vector<IgnorePattern> path_excludes_;
  std::vector<NameGlob> exclude_dirs_;
  std::set<std::string, std::less<>> include_exts_;
  std::set<std::string, std::less<>> exclude_exts_;
  const bool one_file_system_;
  const bool git_;
  const bool ignore_;
  const bool no_follow_;
  const bool unique_;
  std::map<std::string, std::unique_ptr<GitTracked>> tracked_by_dir_;
  // Of the walk under way.
  std::uint64_t walk_id_ = 0;  // unique among all filters' walks
  std::string top_;
  std::uint64_t top_device_ = 0;
  const GitTracked* tracked_ = nullptr;
  IgnoreRoot root_;
  std::atomic<std::int64_t> ignored_{0};

  std::mutex nodes_mutex_;  // for what changes the index and the kept rules
  std::vector<std::unique_ptr<FolderRules>> folders_;
  std::vector<std::unique_ptr<FolderIndex>> indexes_;  // the last is current
  std::atomic<const FolderIndex*> index_{nullptr};
  // The top's rules: root_'s and its own ignore files'.
  bool top_entered_ = false;
  std::shared_ptr<const IgnoreNode> top_rules_;
  std::atomic<const IgnoreNode*> top_node_{nullptr};
  const std::size_t max_kept_rules_;
  std::size_t kept_ = 0;
  // Counts the rules kept; a folder's last_use is the count when its rules
  // were last looked up.
  std::atomic<std::uint64_t> clock_{0};
  // --unique: the files kept so far in the walk under way.
  struct FileIdHash {
    std::size_t operator()(
        const std::pair<std::uint64_t, std::uint64_t>& id) const {
      return std::hash<std::uint64_t>()(id.first * 0x9e3779b97f4a7c15ULL ^
                                        id.second);
    }
  };
  std::mutex seen_mutex_;
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, FileIdHash> seen_;
};

}  // namespace zemb

#endif  // ZEMB_SOURCE_WALK_FILTER_H_
