/*
 * Narrows the listings of a base file system to the entries a walk should see, while reads and
 * status calls pass straight on. BeginWalk sets up the state of one walk (its top, device, tracked
 * set, root rules and files seen) and must run before that walk's listings, because paths are
 * judged relative to the top. A listing, by path or through a handle, goes to Filter, which finds
 * the folder's ignore rules and asks Keep about each entry. ListDirectory has a shorter way when
 * plain name globs are the only filter. LoadGit comes before BeginWalk, which merely looks up a
 * set already loaded.
 */
#include "source/walk_filter.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/extension_key.h"
#include "core/walk_types.h"

namespace zemb {
namespace {

// The backslash counts too: fnmatch without flags reads it as an escape, so such a pattern can't
// be compared literally.
bool HasMeta(std::string_view text) {
  return text.find_first_of("*?[\\") != std::string_view::npos;
}

// The part of |path| below the walk's top |top|: "" for the top itself,
// "a/b" for top/a/b (the walk joins names with "/", and not after a top
// that ends with one).
std::string_view Below(std::string_view top, std::string_view path) {
  // Assumes that |path| lies under |top| and cuts by length alone; the min keeps a shorter path
  // from being cut past its end. With top "src", "src/a/b" loses "src", then "/", and gives "a/b";
  // with top "/", "/a" gives "a".
  path.remove_prefix(std::min(top.size(), path.size()));
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Numbers the walks of all filters, so that what a thread keeps from one
// walk is never taken for another's.
std::atomic<std::uint64_t> walks{0};

}  // namespace

// The name is compared first because |is_folder| may cost a stat. A plain file named ".hg" is no
// VCS entry.
bool IsVcsEntry(std::string_view name, const std::function<bool()>& is_folder) {
  if (name == ".git") return true;  // a folder, or a submodule's Git file
  return (name == ".hg" || name == ".svn" || name == ".bzr" ||
          name == "_darcs") &&
         is_folder();
}

// Picks the cheapest comparison that is still exact: "build" is literal, "*.o" a suffix ".o",
// "tmp*" a prefix "tmp". A lone "*" fails the size tests and, like "a*b" or "*.[ch]", is left to
// fnmatch.
NameGlob::NameGlob(std::string pattern) : pattern_(std::move(pattern)) {
  // Views the member, since the parameter has been moved from.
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
      // The size test must come first: for the name "o" and the suffix ".o", 1 - 2 would wrap
      // around and compare would throw.
      return name.size() >= fixed_.size() &&
             name.compare(name.size() - fixed_.size(), fixed_.size(), fixed_) ==
                 0;
    case Kind::kPrefix:
      // No size test is needed: compare stops at the end of a short name, so "tm" is simply
      // unequal to "tmp".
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
  // Owns |inner| but only refers to the filter, which must outlive its handles.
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
  Status OpenSubdirectory(
      const std::string& name, const std::string& path,
      std::vector<DirEntry>* entries,
      std::unique_ptr<DirectoryHandle>* directory) override {
    // Null |entries| asks for a handle without a listing, so there is nothing to hide and no
    // device check.
    if (entries != nullptr && filter_.one_file_system_ &&
        filter_.Foreign(inner_->StatEntry(name, path))) {
      entries->clear();
      // The qualified name bypasses the filter's own override, and the null asks for no listing,
      // so |entries| stays empty.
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

// With git set, ignore_ stays off, so a tracked file is kept even when an ignore file names it.
WalkFilter::WalkFilter(FileSystem& base, const WalkFilterOptions& options)
    : base_(base),
      one_file_system_(options.one_file_system),
      git_(options.git),
      ignore_(options.ignore_rules && !options.git),
      no_follow_(options.no_follow),
      unique_(options.unique),
      max_kept_rules_(std::max<std::size_t>(options.max_kept_rules, 1)) {
  for (const std::string& pattern : options.excludes) {
    IgnorePattern path_pattern;
    if (pattern.find('/') == std::string::npos) {
      excludes_.emplace_back(pattern);
    } else if (IgnorePattern::Parse(pattern, "", &path_pattern) &&
               !path_pattern.negated()) {
      path_excludes_.push_back(std::move(path_pattern));
    }
  }
  for (const std::string& pattern : options.exclude_dirs) {
    exclude_dirs_.emplace_back(pattern);
  }
  include_exts_.insert(options.include_exts.begin(),
                       options.include_exts.end());
  exclude_exts_.insert(options.exclude_exts.begin(),
                       options.exclude_exts.end());
}

// Sets are keyed by the exact string, so BeginWalk must get the same spelling: "src" and "src/"
// are two keys. Sets loaded before a failure stay, and a repeated directory isn't loaded again.
bool WalkFilter::LoadGit(const std::vector<std::string>& dirs,
                         std::string* error, GitProblem* problem) {
  for (const std::string& dir : dirs) {
    if (tracked_by_dir_.count(dir) != 0) continue;
    if (base_.Stat(dir).type != FileType::kDirectory) continue;
    std::unique_ptr<GitTracked> tracked =
        GitTracked::Load(dir, error, GitReader::kNativeThenLibgit2, problem);
    if (tracked == nullptr) return false;
    tracked_by_dir_.emplace(dir, std::move(tracked));
  }
  return true;
}

void WalkFilter::BeginWalk(const std::string& dir) {
  // The first walk gets 1, so 0 is left to mean no walk, as in a thread's unused cache entries.
  walk_id_ = walks.fetch_add(1, std::memory_order_relaxed) + 1;
  top_ = dir;
  top_device_ = one_file_system_ ? base_.Stat(dir).device : 0;
  tracked_ = nullptr;
  ignored_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    seen_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    index_.store(nullptr, std::memory_order_relaxed);
    indexes_.clear();
    // Threads may still cache the address of a folder freed here, and a new folder can get the
    // same address; the new walk_id_ is what tells them apart.
    folders_.clear();
    kept_ = 0;
    root_ = ignore_ ? LoadIgnoreRoot(base_, dir) : IgnoreRoot();
    // Until the top itself is listed, only the root's rules hold; EnterFolder then adds the top's
    // own ignore files, once.
    top_entered_ = false;
    top_rules_ = root_.node;
    top_node_.store(root_.node.get(), std::memory_order_release);
  }
  if (git_) {
    auto found = tracked_by_dir_.find(dir);
    if (found != tracked_by_dir_.end()) tracked_ = found->second.get();
  }
}

// Callers check one_file_system_ first: without it top_device_ is 0, and folders on any other
// device would count as foreign.
bool WalkFilter::Foreign(const FileStatus& status) const {
  return status.type == FileType::kDirectory && status.device != top_device_;
}

// |capacity| must be a power of two for the mask to work: 64 gives 63, so hash & 63 is a slot from
// 0 to 63. A null folder marks a free slot, which is what ends a search in Find.
WalkFilter::FolderIndex::FolderIndex(std::size_t capacity)
    : mask(capacity - 1), slots(std::make_unique<Slot[]>(capacity)) {
  for (std::size_t i = 0; i < capacity; ++i) {
    slots[i].hash.store(0, std::memory_order_relaxed);
    slots[i].folder.store(nullptr, std::memory_order_relaxed);
  }
}

bool WalkFilter::IsFolder(const std::string& path, const DirEntry& entry) {
  // A link to a folder is a folder here, as the walk follows it.
  switch (entry.hint) {
    case EntryHint::kDirectory:
      return true;
    case EntryHint::kRegular:
    case EntryHint::kOther:
      return false;
    case EntryHint::kUnknown:
      break;
  }
  // The listing didn't tell the type, so this costs a stat.
  std::string joined = path;
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(entry.name);
  return base_.Stat(joined).type == FileType::kDirectory;
}

// The first test that refuses the entry decides, so one that an exclude drops isn't added to
// |ignored|. |scratch| is a buffer reused between entries, overwritten by each test that needs a
// path.
bool WalkFilter::Keep(const std::string& path, std::string_view relative_dir,
                      const DirEntry& entry, const IgnoreNode* rules,
                      const std::function<bool()>& is_folder,
                      std::string& scratch, std::int64_t* ignored) {
  for (const NameGlob& glob : excludes_) {
    if (glob.Matches(entry.name)) return false;
  }
  if (!path_excludes_.empty()) {
    scratch.assign(relative_dir);
    if (!relative_dir.empty()) scratch.push_back('/');
    scratch.append(entry.name);
    for (const IgnorePattern& pattern : path_excludes_) {
      if (pattern.Matches(scratch, entry.name, is_folder)) return false;
    }
  }
  for (const NameGlob& glob : exclude_dirs_) {
    if (glob.Matches(entry.name) && is_folder()) return false;
  }
  // Folders pass whatever their name, or the files below them would never be reached. A key in
  // both sets is left out.
  if ((!include_exts_.empty() || !exclude_exts_.empty()) && !is_folder()) {
    const std::string_view key = ExtensionKey(entry.name);
    if (!include_exts_.empty() && include_exts_.count(key) == 0) return false;
    if (exclude_exts_.count(key) != 0) return false;
  }
  // -P: the listing is sure of what is no link; the rest is asked.
  if (no_follow_ && entry.hint == EntryHint::kUnknown) {
    std::string joined = path;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(entry.name);
    struct stat st;
    // Asks lstat directly because base_.Stat follows links. When lstat fails, the entry goes on to
    // the later tests.
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  if (ignore_) {
    // Tested ahead of the rules, so no pattern can bring a VCS folder back.
    bool left_out = IsVcsEntry(entry.name, is_folder);
    if (!left_out && rules != nullptr) {
      // The rules' patterns were parsed against this prefix, so the path needs it too: "sub/", "a"
      // and "x" give "sub/a/x".
      scratch.assign(root_.prefix);
      scratch.append(relative_dir);
      if (!relative_dir.empty()) scratch.push_back('/');
      scratch.append(entry.name);
      left_out = IsIgnored(rules, scratch, entry.name, is_folder);
    }
    if (left_out) {
      ++*ignored;
      return false;
    }
  }
  if (git_ && !Tracked(relative_dir, entry, scratch)) return false;
  // Comes last, so that a name refused above doesn't claim the file and hide its other names.
  if (unique_ && entry.hint != EntryHint::kDirectory) {
    std::string joined = path;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(entry.name);
    const FileStatus status = base_.Stat(joined);
    if (status.type == FileType::kRegular) {
      std::lock_guard<std::mutex> lock(seen_mutex_);
      // If two names share device 1 and inode 7, the first inserts the pair and stays; the second
      // finds it there and is dropped.
      if (!seen_.emplace(status.device, status.inode).second) return false;
    }
  }
  return true;
}

bool WalkFilter::Tracked(std::string_view relative_dir, const DirEntry& entry,
                         std::string& scratch) const {
  // No set was loaded for this top, so nothing in it is kept.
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
  // The type is unknown, so a match as either a file or a folder will do.
  return tracked_->IsFile(scratch) || tracked_->HoldsFiles(scratch);
}

void WalkFilter::Filter(const std::string& path,
                        std::vector<DirEntry>* entries) {
  if (!Filters()) return;
  const std::string_view relative_dir = Below(top_, path);
  Rules rules;
  // Must see the listing before anything is erased: it finds .gitignore, .ignore and .git by their
  // names, and Keep may drop those very entries. |rules| must also outlive the loop, as it can be
  // what keeps the node alive.
  if (ignore_) rules = EnterFolder(path, relative_dir, *entries);
  std::string scratch;
  std::int64_t ignored = 0;
  // Made once per listing, around one pointer, so that it allocates
  // nothing.
  struct Probe {
    WalkFilter* filter;
    const std::string* path;
    const DirEntry* entry;
  } probe{this, &path, nullptr};
  const std::function<bool()> is_folder = [&probe] {
    return probe.filter->IsFolder(*probe.path, *probe.entry);
  };
  std::erase_if(*entries, [&](const DirEntry& entry) {
    // Set before Keep runs, because |is_folder| reads the entry through the probe.
    probe.entry = &entry;
    return !Keep(path, relative_dir, entry, rules.node, is_folder, scratch,
                 &ignored);
  });
  // Summed locally and added once, so threads don't contend for the counter at each entry.
  if (ignored != 0) ignored_.fetch_add(ignored, std::memory_order_relaxed);
}

Status WalkFilter::ListDirectory(const std::string& path,
                                 std::vector<std::string>* names) {
  // A folder on another device is reported as empty and OK, not as an error.
  if (one_file_system_ && Foreign(base_.Stat(path))) {
    names->clear();
    return Status();
  }
  if (!git_ && !ignore_ && !no_follow_ && !unique_ && path_excludes_.empty() &&
      exclude_dirs_.empty() && include_exts_.empty() && exclude_exts_.empty()) {
    // No types needed: the names alone, as the walk asked.
    Status s = base_.ListDirectory(path, names);
    if (s.ok() && !excludes_.empty()) {
      std::erase_if(*names, [&](const std::string& name) {
        return std::any_of(
            excludes_.begin(), excludes_.end(),
            [&](const NameGlob& glob) { return glob.Matches(name); });
      });
    }
    return s;
  }
  // --git and the ignore rules take the listing's types the way the walk
  // on many threads gets them, so both keep the same entries.
  std::vector<DirEntry> entries;
  Status s = base_.ListDirectoryEntries(path, &entries);
  // Cleared before the status check, so a failed listing leaves no old names behind.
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
  // After a failure, |entries| is left as the base file system gave it.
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
  // *directory is set only once the base has opened the folder; a failure here leaves it
  // untouched.
  if (!s.ok()) return s;
  if (entries != nullptr) Filter(path, entries);
  *directory = std::make_unique<Handle>(*this, std::move(inner));
  return Status();
}

}  // namespace zemb
