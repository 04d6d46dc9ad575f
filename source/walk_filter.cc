/*
 * Filters directory listings before the walk sees them. The listing calls fetch entries from the
 * file system behind and pass them to Filter, which finds the folder's ignore rules through
 * EnterFolder and asks Keep about each entry. Directory handles are wrapped, so listings of deeper
 * folders take the same path. BeginWalk sets the state of one walk (top, device, tracked set,
 * rules, files seen) and must come before its listings; LoadGit must come before BeginWalk for a
 * tracked set to be found. Listings may run on many threads, so the compiled rules and the seen
 * files each have a mutex.
 */
#include "source/walk_filter.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/extension_key.h"
#include "core/walk_types.h"

namespace zemb {
namespace {

// The characters that fnmatch treats specially, the backslash among them as it quotes the next
// one. A "]" without a "[" is literal.
bool HasMeta(std::string_view text) {
  return text.find_first_of("*?[\\") != std::string_view::npos;
}

// The part of |path| below the walk's top |top|: "" for the top itself,
// "a/b" for top/a/b (the walk joins names with "/", and not after a top
// that ends with one).
std::string_view Below(std::string_view top, std::string_view path) {
  // For the top "/" and the path "/a", this leaves "a" with no slash to drop; for "/t" and "/t/a"
  // it leaves "/a", and the next line drops the slash.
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

bool Holds(const std::vector<DirEntry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const DirEntry& entry) { return entry.name == name; });
}

}  // namespace

// The name is compared first, so that |is_folder|, which may cost a Stat, is not called for
// ordinary names. A plain file called ".svn" is not a VCS entry.
bool IsVcsEntry(std::string_view name, const std::function<bool()>& is_folder) {
  if (name == ".git") return true;  // a folder, or a submodule's Git file
  return (name == ".hg" || name == ".svn" || name == ".bzr" ||
          name == "_darcs") &&
         is_folder();
}

NameGlob::NameGlob(std::string pattern) : pattern_(std::move(pattern)) {
  // Views the member, as the parameter has been moved from.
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
      // The size test must come first: for a shorter name the subtraction would wrap round and
      // compare would throw.
      return name.size() >= fixed_.size() &&
             name.compare(name.size() - fixed_.size(), fixed_.size(), fixed_) ==
                 0;
    case Kind::kPrefix:
      // A name shorter than the prefix compares as different, so no size test is needed.
      return name.compare(0, fixed_.size(), fixed_) == 0;
    case Kind::kPattern:
      // Without flags, "*" also matches a leading dot, which the suffix and prefix cases agree
      // with.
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
    // A caller that passes no |entries| wants no listing, so there is nothing to empty or filter.
    if (entries != nullptr && filter_.one_file_system_ &&
        filter_.Foreign(inner_->StatEntry(name, path))) {
      entries->clear();
      // The qualified name calls the base class's own version, not WalkFilter's override, and the
      // null asks for no listing.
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

// --git switches the ignore rules off here, so the rest of the code can test |ignore_| alone. At
// least one folder's rules may be kept, which means KeepRules has two or more to choose from when
// it lets some go.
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
    // The key is the directory as written, so BeginWalk must be given the same spelling to find
    // the set.
    if (tracked_by_dir_.count(dir) != 0) continue;
    if (base_.Stat(dir).type != FileType::kDirectory) continue;
    std::unique_ptr<GitTracked> tracked =
        GitTracked::Load(dir, error, GitReader::kNativeThenLibgit2, problem);
    // Sets loaded for earlier directories stay in the map.
    if (tracked == nullptr) return false;
    tracked_by_dir_.emplace(dir, std::move(tracked));
  }
  return true;
}

void WalkFilter::BeginWalk(const std::string& dir) {
  top_ = dir;
  // The Stat is made just for -x; Foreign is not asked without it.
  top_device_ = one_file_system_ ? base_.Stat(dir).device : 0;
  // Stays null when LoadGit loaded no set for |dir|; with --git, Tracked then turns every entry
  // down.
  tracked_ = nullptr;
  ignored_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    seen_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // Rules are stored by path below the top, so those of another top would be taken for this
    // one's.
    nodes_.clear();
    kept_ = 0;
    root_ = ignore_ ? LoadIgnoreRoot(base_, dir) : IgnoreRoot();
  }
  if (git_) {
    auto found = tracked_by_dir_.find(dir);
    if (found != tracked_by_dir_.end()) tracked_ = found->second.get();
  }
}

bool WalkFilter::Foreign(const FileStatus& status) const {
  // Files are not tested, so a file on another device stays in the listing.
  return status.type == FileType::kDirectory && status.device != top_device_;
}

std::shared_ptr<const IgnoreNode> WalkFilter::BuildRules(
    const std::string& path, std::string_view relative_dir,
    std::shared_ptr<const IgnoreNode> parent, RuleFiles files) {
  const bool top = relative_dir.empty();
  auto node = std::make_shared<IgnoreNode>();
  // The base has the form of the paths that Keep tests: with the prefix "src/" and the folder "a"
  // it is "src/a/", and an entry x there is tested as "src/a/x".
  std::string base = root_.prefix;
  base.append(relative_dir);
  if (!top) base.push_back('/');
  std::string text;
  if (files.repository) {
    // A repository of its own (a submodule, say): as Git run inside it
    // sees it, without the rules of the one around it.
    std::string config;
    (void)ReadIgnoreFile(base_, path + "/.git/config", &config);
    // Git lets the last pattern that matches decide, so the general files are read first: the
    // excludes file, info/exclude, then the folder's own .gitignore, with .ignore at the end.
    node->patterns = LoadExcludesFile(base_, config, base);
    if (ReadIgnoreFile(base_, path + "/.git/info/exclude", &text)) {
      ParseIgnoreText(text, base, &node->patterns);
    }
  } else {
    // Linked, not copied: folders below share the compiled rules of those above.
    node->parent = std::move(parent);
  }
  if (files.gitignore && ReadIgnoreFile(base_, path + "/.gitignore", &text)) {
    ParseIgnoreText(text, base, &node->patterns);
  }
  if (files.dot_ignore && ReadIgnoreFile(base_, path + "/.ignore", &text)) {
    ParseIgnoreText(text, base, &node->patterns);
  }
  // Comes after the last pattern has been added, and before other threads can get at the node.
  node->Compile();
  return node;
}

std::shared_ptr<const IgnoreNode> WalkFilter::RulesAt(std::string_view dir) {
  // The folder |dir| has rules of its own (it is in nodes_); they may have
  // been let go since, and are then compiled again from its files, on top
  // of the rules above it.
  RuleFiles files;
  {
    // Held for the lookup alone. Reading files under it would stall other threads, and RulesAbove
    // below takes the same mutex, which a thread must not lock twice.
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto found = nodes_.find(dir);
    if (found == nodes_.end()) return root_.node;
    found->second.last_use = ++uses_;
    // The top's are never let go (they may be none at all).
    if (found->second.rules != nullptr || dir.empty()) {
      return found->second.rules;
    }
    // Copied under the lock, as another thread may write the entry once it is released.
    files = found->second.files;
  }
  std::shared_ptr<const IgnoreNode> parent =
      files.repository ? nullptr : RulesAbove(dir);
  const std::string path = dir.empty() ? top_ : JoinPath(top_, dir);
  std::shared_ptr<const IgnoreNode> rules =
      BuildRules(path, dir, std::move(parent), files);
  // Two threads may compile the same folder's rules at once; each uses its own result, and the
  // later one stays in the map.
  KeepRules(std::string(dir), files, rules);
  return rules;
}

std::shared_ptr<const IgnoreNode> WalkFilter::RulesAbove(
    std::string_view relative_dir) {
  if (relative_dir.empty()) return root_.node;
  // The nearest folder above with rules of its own; the top's at last.
  std::string_view up = relative_dir;
  // For "a/b/c" this tries "a/b", "a" and then "". It relies on a folder being listed before those
  // inside it, since EnterFolder is what records its rules.
  do {
    up = ParentOf(up);
    bool known;
    {
      std::lock_guard<std::mutex> lock(nodes_mutex_);
      known = nodes_.find(up) != nodes_.end();
    }
    // The rules may be let go between the test and this call; RulesAt then compiles them again.
    if (known) return RulesAt(up);
  } while (!up.empty());
  return root_.node;
}

void WalkFilter::KeepRules(std::string dir, RuleFiles files,
                           const std::shared_ptr<const IgnoreNode>& rules) {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  const bool counted = !dir.empty();  // the top's are always kept
  FolderRules& entry = nodes_[std::move(dir)];
  // An entry that already has rules is replaced without being counted twice, so |kept_| stays the
  // number of folders below the top with compiled rules.
  if (counted && entry.rules == nullptr && rules != nullptr) ++kept_;
  entry.files = files;
  entry.rules = rules;
  // Stamps come from one rising counter, so no two are equal and the newest entry is above any
  // cut.
  entry.last_use = ++uses_;
  if (kept_ <= max_kept_rules_) return;
  // Too many compiled at once: the half used longest ago are let go (the
  // top's stay), to be compiled again should the walk come back to them.
  // So memory stays bounded however many ignore files a tree holds, while
  // a walk, which finishes one folder's tree before long, seldom reads a
  // file twice.
  std::vector<std::uint64_t> uses;
  uses.reserve(kept_);
  for (const auto& [name, folder] : nodes_) {
    if (folder.rules != nullptr && !name.empty())
      uses.push_back(folder.last_use);
  }
  const std::size_t drop = uses.size() / 2;
  // Puts the stamp of rank |drop| in its place without a full sort. With 65 kept and a limit of
  // 64, drop is 32: the 32 oldest go and 33 stay.
  std::nth_element(uses.begin(),
                   uses.begin() + static_cast<std::ptrdiff_t>(drop),
                   uses.end());
  const std::uint64_t cut = uses[drop];
  for (auto& [name, folder] : nodes_) {
    if (folder.rules != nullptr && !name.empty() && folder.last_use < cut) {
      // Frees the map's share alone: a listing still using these rules, or a node below them,
      // holds its own. The entry stays, so RulesAt knows which files to read.
      folder.rules.reset();
      --kept_;
    }
  }
}

std::shared_ptr<const IgnoreNode> WalkFilter::EnterFolder(
    const std::string& path, std::string_view relative_dir,
    const std::vector<DirEntry>& entries) {
  const bool top = relative_dir.empty();
  std::shared_ptr<const IgnoreNode> parent =
      top ? root_.node : RulesAbove(relative_dir);
  RuleFiles files;
  // The top is left out because |root_| already stands for the repository around it.
  files.repository = !top && Holds(entries, ".git");
  files.gitignore = Holds(entries, ".gitignore");
  files.dot_ignore = Holds(entries, ".ignore");
  if (!files.repository && !files.gitignore && !files.dot_ignore) {
    // A folder without ignore files uses its parent's rules and gets no entry. The top gets one
    // even so, as the place where the search in RulesAbove ends.
    if (top) KeepRules(std::string(), files, parent);
    return parent;
  }
  std::shared_ptr<const IgnoreNode> rules =
      BuildRules(path, relative_dir, std::move(parent), files);
  KeepRules(std::string(relative_dir), files, rules);
  return rules;
}

// The tests by name come first, as they need no system call. An entry dropped by an early test
// does not reach the later ones, so |ignored_| leaves out what the exclude options had already
// dropped.
bool WalkFilter::Keep(const std::string& path, std::string_view relative_dir,
                      const DirEntry& entry, const IgnoreNode* rules,
                      std::string& scratch) {
  for (const NameGlob& glob : excludes_) {
    if (glob.Matches(entry.name)) return false;
  }
  // A link to a folder is a folder here, as the walk follows it.
  auto is_folder = [&] {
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
    // A top such as "/" already ends with the separator.
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(entry.name);
    return base_.Stat(joined).type == FileType::kDirectory;
  };
  if (!path_excludes_.empty()) {
    // The path below the top without |root_|'s prefix, unlike the one built for the ignore rules:
    // in "a/b", the entry c.o is tested as "a/b/c.o".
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
  // Folders pass whatever their names, or the wanted files inside them would be lost.
  if ((!include_exts_.empty() || !exclude_exts_.empty()) && !is_folder()) {
    const std::string_view key = ExtensionKey(entry.name);
    if (!include_exts_.empty() && include_exts_.count(key) == 0) return false;
    // Tested even for an included key, so a key in both lists is left out.
    if (exclude_exts_.count(key) != 0) return false;
  }
  // -P: the listing is sure of what is no link; the rest is asked.
  if (no_follow_ && entry.hint == EntryHint::kUnknown) {
    std::string joined = path;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(entry.name);
    struct stat st;
    // lstat looks at the link itself, where Stat follows it. If it fails, the entry stays and goes
    // on to the tests below.
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  if (ignore_) {
    bool ignored = IsVcsEntry(entry.name, is_folder);
    if (!ignored && rules != nullptr) {
      scratch.assign(root_.prefix);
      scratch.append(relative_dir);
      if (!relative_dir.empty()) scratch.push_back('/');
      scratch.append(entry.name);
      ignored = IsIgnored(rules, scratch, entry.name, is_folder);
    }
    if (ignored) {
      // Relaxed order is enough for a counter that guards no other data.
      ignored_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  if (git_ && !Tracked(relative_dir, entry, scratch)) return false;
  // Must stay the last test: it records the file as seen, and if a later test dropped this name,
  // the file's other names would be hidden as well.
  if (unique_ && entry.hint != EntryHint::kDirectory) {
    std::string joined = path;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(entry.name);
    const FileStatus status = base_.Stat(joined);
    if (status.type == FileType::kRegular) {
      std::lock_guard<std::mutex> lock(seen_mutex_);
      // Looking up and adding are one step under the lock, so of several names met at once on
      // different threads just one is kept.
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
  // A link or an entry of unknown type is kept when the index has its path as either a file or a
  // folder.
  return tracked_->IsFile(scratch) || tracked_->HoldsFiles(scratch);
}

void WalkFilter::Filter(const std::string& path,
                        std::vector<DirEntry>* entries) {
  if (!Filters()) return;
  const std::string_view relative_dir = Below(top_, path);
  std::shared_ptr<const IgnoreNode> rules;
  // Comes before any entry is erased: EnterFolder looks for .git, .gitignore and .ignore in the
  // full listing, and Keep may remove them.
  if (ignore_) rules = EnterFolder(path, relative_dir, *entries);
  // One buffer for the paths of all the entries, to save an allocation for each.
  std::string scratch;
  // |rules| owns a share for the whole loop, so the plain pointer given to Keep stays valid even
  // if another thread lets the rules go.
  std::erase_if(*entries, [&](const DirEntry& entry) {
    return !Keep(path, relative_dir, entry, rules.get(), scratch);
  });
}

Status WalkFilter::ListDirectory(const std::string& path,
                                 std::vector<std::string>* names) {
  if (one_file_system_ && Foreign(base_.Stat(path))) {
    // A mount point is listed as empty and without error, so the walk still counts the folder
    // itself.
    names->clear();
    return Status();
  }
  // These are the conditions of Filters without |excludes_|, which needs names alone. An option
  // added to Keep must be added both here and there, or it would have no effect on this path.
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
  // Cleared before the error is returned, so a failed listing leaves no old names behind.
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
  // As in Handle::OpenSubdirectory, the device matters just when a listing is asked for.
  if (entries != nullptr && one_file_system_ && Foreign(base_.Stat(path))) {
    entries->clear();
    return FileSystem::OpenDirectory(path, nullptr, directory);
  }
  std::unique_ptr<DirectoryHandle> inner;
  Status s = base_.OpenDirectory(path, entries, &inner);
  // On failure |directory| is left as it was.
  if (!s.ok()) return s;
  if (entries != nullptr) Filter(path, entries);
  *directory = std::make_unique<Handle>(*this, std::move(inner));
  return Status();
}

}  // namespace zemb
