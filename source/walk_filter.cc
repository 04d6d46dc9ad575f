#include "source/walk_filter.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/extension_key.h"
#include "core/walk_types.h"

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

// The folder above the path |relative| ("" for a top-level name).
std::string_view ParentOf(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : relative.substr(0, slash);
}

// Numbers the walks of all filters, so that what a thread keeps from one
// walk is never taken for another's.
std::atomic<std::uint64_t> walks{0};

// The rules a thread looked up last (WalkFilter::RulesAt).
struct RecentRules {
  struct Entry {
    std::uint64_t walk = 0;
    const void* folder = nullptr;
    std::shared_ptr<const IgnoreNode> rules;
  };
  Entry entries[4];
  std::size_t next = 0;
};
thread_local RecentRules recent_rules;

}  // namespace

bool IsVcsEntry(std::string_view name, const std::function<bool()>& is_folder) {
  if (name == ".git") return true;  // a folder, or a submodule's Git file
  return (name == ".hg" || name == ".svn" || name == ".bzr" ||
          name == "_darcs") &&
         is_folder();
}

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
             name.compare(name.size() - fixed_.size(), fixed_.size(), fixed_) ==
                 0;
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
  Status OpenSubdirectory(
      const std::string& name, const std::string& path,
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
    folders_.clear();
    kept_ = 0;
    root_ = ignore_ ? LoadIgnoreRoot(base_, dir) : IgnoreRoot();
    top_entered_ = false;
    top_rules_ = root_.node;
    top_node_.store(root_.node.get(), std::memory_order_release);
  }
  if (git_) {
    auto found = tracked_by_dir_.find(dir);
    if (found != tracked_by_dir_.end()) tracked_ = found->second.get();
  }
}

bool WalkFilter::Foreign(const FileStatus& status) const {
  return status.type == FileType::kDirectory && status.device != top_device_;
}

WalkFilter::FolderIndex::FolderIndex(std::size_t capacity)
    : mask(capacity - 1), slots(std::make_unique<Slot[]>(capacity)) {
  for (std::size_t i = 0; i < capacity; ++i) {
    slots[i].hash.store(0, std::memory_order_relaxed);
    slots[i].folder.store(nullptr, std::memory_order_relaxed);
  }
}

WalkFilter::FolderRules* WalkFilter::FolderIndex::Find(std::string_view dir,
                                                       std::size_t hash) const {
  // The hashes are compared in the table, which only Insert writes; a
  // folder is looked at only when its hash is the one sought.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    FolderRules* folder = slots[i].folder.load(std::memory_order_acquire);
    if (folder == nullptr) return nullptr;
    if (slots[i].hash.load(std::memory_order_relaxed) == hash &&
        folder->dir == dir) {
      return folder;
    }
  }
}

void WalkFilter::FolderIndex::Insert(FolderRules* folder) {
  std::size_t i = folder->hash & mask;
  while (slots[i].folder.load(std::memory_order_relaxed) != nullptr) {
    i = (i + 1) & mask;
  }
  slots[i].hash.store(folder->hash, std::memory_order_relaxed);
  // Released: a lookup that finds the pointer sees the hash and the
  // folder it names.
  slots[i].folder.store(folder, std::memory_order_release);
  ++count;
}

std::shared_ptr<const IgnoreNode> WalkFilter::BuildRules(
    const std::string& path, std::string_view relative_dir,
    std::shared_ptr<const IgnoreNode> parent, RuleFiles files) {
  const bool top = relative_dir.empty();
  auto node = std::make_shared<IgnoreNode>();
  std::string base = root_.prefix;
  base.append(relative_dir);
  if (!top) base.push_back('/');
  std::string text;
  if (files.repository) {
    // A repository of its own (a submodule, say): as Git run inside it
    // sees it, without the rules of the one around it.
    std::string config;
    (void)ReadIgnoreFile(base_, path + "/.git/config", &config);
    node->patterns = LoadExcludesFile(base_, config, base);
    if (ReadIgnoreFile(base_, path + "/.git/info/exclude", &text)) {
      ParseIgnoreText(text, base, &node->patterns);
    }
  } else {
    node->parent = std::move(parent);
  }
  if (files.gitignore && ReadIgnoreFile(base_, path + "/.gitignore", &text)) {
    ParseIgnoreText(text, base, &node->patterns);
  }
  if (files.dot_ignore && ReadIgnoreFile(base_, path + "/.ignore", &text)) {
    ParseIgnoreText(text, base, &node->patterns);
  }
  node->Compile();
  return node;
}

std::shared_ptr<const IgnoreNode> WalkFilter::Shared(const Rules& rules) {
  if (rules.hold != nullptr || rules.node == nullptr) return rules.hold;
  if (rules.keeper != nullptr) return *rules.keeper;
  // The top's: set once, as the walk enters the top.
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  return top_rules_;
}

WalkFilter::Rules WalkFilter::RulesAt(FolderRules& folder) {
  // Each thread keeps the rules of the last few folders it looked up, so
  // that the folders below one of them, listed one after another, touch no
  // line another thread writes: no lock, no reference count. Rules let go
  // meanwhile stay alive in these until replaced; compiled again, they
  // would be the same.
  RecentRules& recent = recent_rules;
  for (RecentRules::Entry& entry : recent.entries) {
    if (entry.folder == &folder && entry.walk == walk_id_) {
      Touch(folder);
      return Rules{entry.rules.get(), nullptr, &entry.rules};
    }
  }
  std::shared_ptr<const IgnoreNode> rules;
  {
    std::lock_guard<std::mutex> lock(folder.mutex);
    rules = folder.rules;
  }
  if (rules != nullptr) {
    Touch(folder);
  } else {
    // Let go since: compiled again from the folder's files, on top of the
    // rules above it.
    std::shared_ptr<const IgnoreNode> parent =
        folder.files.repository ? nullptr : Shared(RulesAbove(folder.dir));
    const std::string path = JoinPath(top_, folder.dir);
    rules =
        KeepRules(folder.dir, folder.hash, folder.files,
                  BuildRules(path, folder.dir, std::move(parent), folder.files))
            .hold;
  }
  // In the place of one of another walk, else of the one kept longest.
  RecentRules::Entry* slot = nullptr;
  for (RecentRules::Entry& entry : recent.entries) {
    if (entry.walk != walk_id_) slot = &entry;
  }
  if (slot == nullptr) {
    slot = &recent.entries[recent.next];
    recent.next = (recent.next + 1) % std::size(recent.entries);
  }
  slot->walk = walk_id_;
  slot->folder = &folder;
  slot->rules = std::move(rules);
  return Rules{slot->rules.get(), nullptr, &slot->rules};
}

WalkFilter::Rules WalkFilter::RulesAbove(std::string_view relative_dir) {
  // The nearest folder above with rules of its own; the top's at last,
  // which need no lock: they stay as they are for the whole walk.
  const FolderIndex* index = index_.load(std::memory_order_acquire);
  if (index != nullptr) {
    std::string_view up = relative_dir;
    for (;;) {
      up = ParentOf(up);
      if (up.empty()) break;
      FolderRules* folder = index->Find(up, std::hash<std::string_view>()(up));
      if (folder != nullptr) return RulesAt(*folder);
    }
  }
  return Rules{top_node_.load(std::memory_order_acquire), nullptr, nullptr};
}

WalkFilter::Rules WalkFilter::KeepRules(
    std::string_view dir, std::size_t hash, RuleFiles files,
    std::shared_ptr<const IgnoreNode> rules) {
  // The rules let go are freed after the lock is dropped.
  std::vector<std::shared_ptr<const IgnoreNode>> gone;
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  const FolderIndex* index = index_.load(std::memory_order_relaxed);
  FolderRules* folder = index != nullptr ? index->Find(dir, hash) : nullptr;
  if (folder == nullptr) {
    auto made = std::make_unique<FolderRules>();
    made->dir = std::string(dir);
    made->hash = hash;
    made->files = files;
    const std::size_t count = index != nullptr ? index->count : 0;
    if (index == nullptr || (count + 1) * 2 > index->mask + 1) {
      // Full: all of it into a table twice its size; the old one stays
      // for the lookups that may still be reading it.
      auto grown = std::make_unique<FolderIndex>(
          index == nullptr ? std::size_t{64} : (index->mask + 1) * 2);
      for (const std::unique_ptr<FolderRules>& known : folders_) {
        grown->Insert(known.get());
      }
      indexes_.push_back(std::move(grown));
    }
    folders_.push_back(std::move(made));
    folder = folders_.back().get();
    indexes_.back()->Insert(folder);
    index_.store(indexes_.back().get(), std::memory_order_release);
  }
  folder->last_use.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> folder_lock(folder->mutex);
    if (folder->rules == nullptr) {
      folder->rules = rules;
      ++kept_;
    } else {
      // Another thread compiled them first: those are the ones kept.
      rules = folder->rules;
    }
  }
  if (kept_ > max_kept_rules_) LetGo(folder, &gone);
  return Rules{rules.get(), std::move(rules), nullptr};
}

void WalkFilter::LetGo(const FolderRules* keep,
                       std::vector<std::shared_ptr<const IgnoreNode>>* gone) {
  // Too many compiled at once: the half used longest ago are let go, to
  // be compiled again should the walk come back to them. So memory stays
  // bounded however many ignore files a tree holds, while a walk, which
  // finishes one folder's tree before long, seldom reads a file twice.
  std::vector<std::uint64_t> uses;
  uses.reserve(kept_);
  for (const std::unique_ptr<FolderRules>& folder : folders_) {
    if (folder->rules != nullptr) {
      uses.push_back(folder->last_use.load(std::memory_order_relaxed));
    }
  }
  const std::size_t drop = uses.size() / 2;
  std::nth_element(uses.begin(),
                   uses.begin() + static_cast<std::ptrdiff_t>(drop),
                   uses.end());
  const std::uint64_t cut = uses[drop];
  // Folders looked up in the same span share a last_use: when more than
  // half do, those go too, all but |keep|.
  const bool ties = std::count_if(uses.begin(), uses.end(),
                                  [&](auto use) { return use < cut; }) == 0;
  for (const std::unique_ptr<FolderRules>& folder : folders_) {
    if (folder->rules == nullptr || folder.get() == keep) continue;
    const std::uint64_t use = folder->last_use.load(std::memory_order_relaxed);
    if (use < cut || (ties && use == cut)) {
      std::lock_guard<std::mutex> folder_lock(folder->mutex);
      gone->push_back(std::move(folder->rules));
      folder->rules = nullptr;
      --kept_;
    }
  }
}

WalkFilter::Rules WalkFilter::EnterFolder(
    const std::string& path, std::string_view relative_dir,
    const std::vector<DirEntry>& entries) {
  const bool top = relative_dir.empty();
  RuleFiles files;
  for (const DirEntry& entry : entries) {
    if (entry.name.size() < 4 || entry.name[0] != '.') continue;
    if (entry.name == ".gitignore") {
      files.gitignore = true;
    } else if (entry.name == ".ignore") {
      files.dot_ignore = true;
    } else if (entry.name == ".git") {
      files.repository = !top;
    }
  }
  if (top) {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // Compiled once per walk, before the walk lists anything below, and
    // then read by every folder below none with rules of its own.
    if (!top_entered_) {
      top_entered_ = true;
      if (files.any()) {
        top_rules_ = BuildRules(path, relative_dir, root_.node, files);
        top_node_.store(top_rules_.get(), std::memory_order_release);
      }
    }
    return Rules{top_node_.load(std::memory_order_relaxed), nullptr, nullptr};
  }
  Rules parent = RulesAbove(relative_dir);
  if (!files.any()) return parent;
  std::shared_ptr<const IgnoreNode> rules = BuildRules(
      path, relative_dir, files.repository ? nullptr : Shared(parent), files);
  return KeepRules(relative_dir, std::hash<std::string_view>()(relative_dir),
                   files, std::move(rules));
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
  std::string joined = path;
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(entry.name);
  return base_.Stat(joined).type == FileType::kDirectory;
}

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
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  if (ignore_) {
    bool left_out = IsVcsEntry(entry.name, is_folder);
    if (!left_out && rules != nullptr) {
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
  if (unique_ && entry.hint != EntryHint::kDirectory) {
    std::string joined = path;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(entry.name);
    const FileStatus status = base_.Stat(joined);
    if (status.type == FileType::kRegular) {
      std::lock_guard<std::mutex> lock(seen_mutex_);
      if (!seen_.emplace(status.device, status.inode).second) return false;
    }
  }
  return true;
}

bool WalkFilter::Tracked(std::string_view relative_dir, const DirEntry& entry,
                         std::string& scratch) const {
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
                        std::vector<DirEntry>* entries) {
  if (!Filters()) return;
  const std::string_view relative_dir = Below(top_, path);
  Rules rules;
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
    probe.entry = &entry;
    return !Keep(path, relative_dir, entry, rules.node, is_folder, scratch,
                 &ignored);
  });
  if (ignored != 0) ignored_.fetch_add(ignored, std::memory_order_relaxed);
}

Status WalkFilter::ListDirectory(const std::string& path,
                                 std::vector<std::string>* names) {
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
