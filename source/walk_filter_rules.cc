// The walk filter's ignore rules: the folders that have ignore files of
// their own, the rules compiled from them (kept for at most
// WalkFilterOptions::max_kept_rules folders at once, compiled again when
// the walk comes back to one let go), and the rules in force in a folder.

#include "source/walk_filter.h"

#include <algorithm>
#include <mutex>

#include "core/walk_types.h"

namespace zemb {
namespace {

// The folder above the path |relative| ("" for a top-level name).
std::string_view ParentOf(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : relative.substr(0, slash);
}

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

}  // namespace zemb
