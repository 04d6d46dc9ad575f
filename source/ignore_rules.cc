/*
 * Turns ignore-file text into patterns and answers, for one path at a time, whether the nearest
 * deciding pattern ignores it. ParseIgnoreText cuts text into lines, IgnorePattern::Parse classes
 * each as literal, suffix or glob, and IgnoreNode::Compile files them by class so that LastMatch
 * tries few of them. IsIgnored climbs from a node through its parents and stops at the first node
 * with a match. LoadIgnoreRoot builds the topmost node from the user's, the repository's and the
 * upper folders' files. Position in |patterns| is precedence throughout, so sources must be
 * appended weakest first, and Compile must run after the last append.
 */
#include "source/ignore_rules.h"

#include <stdlib.h>

#include <optional>

#include "source/git_config.h"
#include "source/git_index.h"
#include "source/wildmatch.h"

namespace zemb {
namespace {

// Git reads no ignore file larger than this (it warns and skips it).
constexpr std::int64_t kLargestIgnoreFile = std::int64_t{100} << 20;

// Git's trailing-blank rule: blanks at the end go, unless the last one is
// escaped with a backslash.
std::string_view TrimTrailingBlanks(std::string_view line) {
  std::size_t keep = 0;  // up to the last byte that stays
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      keep = i + 1;
    } else if (line[i] != ' ') {
      keep = i + 1;
    }
  }
  return line.substr(0, keep);
}

// An unset variable and an empty one come out alike, so callers need only test for empty.
std::string Getenv(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// "~/x" and "~" from $HOME, as Git expands a config path.
std::string ExpandHome(const std::string& path) {
  // Other forms, "~user/x" among them, pass through unchanged.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    return Getenv("HOME") + path.substr(1);
  }
  return path;
}

}  // namespace

// The marks come off from the outside in: "!/build/" becomes negated "/build/", then folder-only
// "/build", then anchored "build". |pattern| is written only on success.
bool IgnorePattern::Parse(std::string_view line, std::string base,
                          IgnorePattern* pattern) {
  if (line.empty() || line[0] == '#') return false;
  line = TrimTrailingBlanks(line);
  IgnorePattern p;
  if (!line.empty() && line[0] == '!') {
    p.negated_ = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.folder_only_ = true;
    line.remove_suffix(1);
  }
  // The trailing "/" must be gone by now: "build/" then holds no slash and matches by name at any
  // depth, while "a/b" and "/a" are tied to |base|.
  if (line.find('/') != std::string_view::npos) {
    p.anchored_ = true;
    if (line[0] == '/') line.remove_prefix(1);
  }
  if (line.empty()) return false;
  p.glob_ = std::string(line);
  if (IsLiteralPattern(p.glob_)) {
    p.kind_ = Kind::kLiteral;
  } else if (!p.anchored_ && p.glob_.size() > 1 && p.glob_[0] == '*' &&
             IsLiteralPattern(std::string_view(p.glob_).substr(1))) {
    // "*.o", the most common pattern of all: a suffix test.
    p.kind_ = Kind::kSuffix;
    // From here text() is the bare suffix, ".o" for "*.o". It can't be empty, as a lone "*" was
    // left a glob by the size test above.
    p.glob_.erase(0, 1);
  }
  if (p.kind_ == Kind::kGlob && p.glob_.find("**") == std::string::npos) {
    // Bytes before the first special one and after the last are literal in
    // every match ("]" counts as special at the end: it may close a
    // bracket). The run after a leading "*" comes before any bracket.
    const std::string_view glob = p.glob_;
    // For "*.tar.?z" the head is 0 bytes, the tail 1 ("z") and the inner run 5 (".tar."). For
    // "foo*bar.c" they are 3, 5 and 5.
    const std::size_t first = glob.find_first_of("*?[\\");
    const std::size_t last = glob.find_last_of("*?[]\\");
    if (first != std::string_view::npos && last != std::string_view::npos) {
      p.head_ = static_cast<std::uint32_t>(first);
      p.tail_ = static_cast<std::uint32_t>(glob.size() - last - 1);
      if (first == 0 && glob[0] == '*') {
        const std::size_t next = glob.find_first_of("*?[\\", 1);
        p.inner_size_ = static_cast<std::uint32_t>(
            (next == std::string_view::npos ? glob.size() : next) - 1);
      }
    }
  }
  // Only a pattern matched against the path needs its folder: held by
  // each pattern, it was a copy of the folder's path per line of the file.
  if (p.anchored_) p.base_ = std::move(base);
  *pattern = std::move(p);
  return true;
}

bool IgnorePattern::Matches(std::string_view path, std::string_view name,
                            const std::function<bool()>& is_folder) const {
  std::string_view subject = name;
  if (anchored_) {
    if (path.size() < base_.size() ||
        path.compare(0, base_.size(), base_) != 0) {
      return false;
    }
    // With the base "a/b/", the path "a/b/c/d.o" is matched as "c/d.o".
    subject = path.substr(base_.size());
  }
  bool hit = false;
  switch (kind_) {
    case Kind::kLiteral:
      hit = subject == glob_;
      break;
    case Kind::kSuffix:
      // The size test must come first: without it the subtraction would wrap for a subject shorter
      // than the suffix.
      hit = subject.size() >= glob_.size() &&
            subject.compare(subject.size() - glob_.size(), glob_.size(),
                            glob_) == 0;
      break;
    case Kind::kGlob: {
      const std::string_view glob = glob_;
      // The cheap tests can only turn a subject down; WildMatch has the last word. The size test
      // keeps head and tail from sharing bytes and the subtraction below from wrapping:
      // "foo*bar.c" needs at least 8.
      hit = subject.size() >= head_ + tail_ &&
            subject.substr(0, head_) == glob.substr(0, head_) &&
            subject.substr(subject.size() - tail_) ==
                glob.substr(glob.size() - tail_) &&
            (inner_size_ == 0 || subject.find(glob.substr(1, inner_size_)) !=
                                     std::string_view::npos) &&
            WildMatch(glob_, subject);
      break;
    }
  }
  return hit && (!folder_only_ || is_folder());
}

void ParseIgnoreText(std::string_view text, const std::string& base,
                     std::vector<IgnorePattern>* patterns) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line end is still parsed; the whole rest is then taken off, which ends
    // the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    IgnorePattern pattern;
    if (IgnorePattern::Parse(line, base, &pattern)) {
      patterns->push_back(std::move(pattern));
    }
  }
}

namespace {

// The extension of a name or suffix for the index: from its last '.' on;
// empty when it has none.
std::string_view LastDotPart(std::string_view text) {
  // "a.tar.gz" gives ".gz", and ".bashrc" gives all of itself.
  const std::size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : text.substr(dot);
}

// Where the non-empty |key| falls among 1024: cheap, and apart for most
// keys that differ.
std::size_t KeyBit(std::string_view key) {
  // Add and MayHold must both use this function, or present keys would be missed. An empty key has
  // no front or back byte, so callers rule it out first; a key of one byte is read three times.
  std::uint32_t mix = static_cast<std::uint32_t>(key.size());
  mix = mix * 0x9E3779B1u + static_cast<unsigned char>(key.front());
  mix = mix * 0x9E3779B1u + static_cast<unsigned char>(key[key.size() / 2]);
  mix = mix * 0x9E3779B1u + static_cast<unsigned char>(key.back());
  return (mix ^ (mix >> 15)) & 1023;
}

}  // namespace

void IgnoreNode::KeyBits::Add(std::string_view key) {
  const std::size_t bit = KeyBit(key);
  // Bit 200, for example, is bit 8 of word 3.
  words[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

bool IgnoreNode::KeyBits::MayHold(std::string_view key) const {
  const std::size_t bit = KeyBit(key);
  // A clear bit proves the key absent; a set one may come from another key, so the index lookup
  // still has to follow.
  return (words[bit / 64] >> (bit % 64) & 1) != 0;
}

// Each pattern goes to exactly one place, and positions are added in rising order, which LastMatch
// relies on when it scans from the back. Folder-only and negated patterns are filed like the
// others, since Matches and the caller look at those flags.
void IgnoreNode::Compile() {
  by_name_.clear();
  by_extension_.clear();
  by_path_.clear();
  others_.clear();
  name_bits_ = KeyBits();
  extension_bits_ = KeyBits();
  path_bits_ = KeyBits();
  for (std::uint32_t i = 0; i < patterns.size(); ++i) {
    const IgnorePattern& p = patterns[i];
    if (p.IsLiteralName()) {
      by_name_[p.text()].push_back(i);  // NOLINT: made once per folder
      name_bits_.Add(p.text());
    } else if (p.IsSuffix() && !LastDotPart(p.text()).empty()) {
      // "*.tar.gz" is filed under ".gz": a name that ends in the suffix has the same last dot
      // part, so the lookup can't miss it, and Matches then tests the full suffix. A suffix with
      // no dot, such as "*~", goes to |others_|.
      by_extension_[std::string(LastDotPart(p.text()))].push_back(i);
      extension_bits_.Add(LastDotPart(p.text()));
    } else if (p.IsLiteralPath()) {
      // The base is joined on because the lookup uses the whole path: "/vmlinux" in the folder
      // "a/" is keyed "a/vmlinux".
      const std::string whole = p.base() + p.text();
      path_bits_.Add(whole);
      by_path_[whole].push_back(i);
    } else {
      others_.push_back(i);
    }
  }
  compiled_ = true;
}

// The pointer returned points into |patterns|, so it holds only as long as the node lives and that
// vector is unchanged.
const IgnorePattern* IgnoreNode::LastMatch(
    std::string_view path, std::string_view name,
    const std::function<bool()>& is_folder) const {
  if (!compiled_) {
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
      if (it->Matches(path, name, is_folder)) return &*it;
    }
    return nullptr;
  }
  // The highest position that matches, among the candidates of each kind.
  std::int64_t best = -1;
  // Given "*.o" at 0 and "!keep.o" at 1, the name "keep.o" first finds 1 by name; the extension
  // list then holds only 0, which is not above |best|, and is dropped without a match.
  auto scan = [&](const Positions& positions) {
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      if (static_cast<std::int64_t>(*it) <= best) return;
      if (patterns[*it].Matches(path, name, is_folder)) {
        best = *it;
        return;
      }
    }
  };
  if (!by_name_.empty() && !name.empty() && name_bits_.MayHold(name)) {
    auto found = by_name_.find(name);
    if (found != by_name_.end()) scan(found->second);
  }
  if (!by_path_.empty() && !path.empty() && path_bits_.MayHold(path)) {
    auto found = by_path_.find(path);
    if (found != by_path_.end()) scan(found->second);
  }
  if (!by_extension_.empty()) {
    const std::string_view extension = LastDotPart(name);
    if (!extension.empty() && extension_bits_.MayHold(extension)) {
      auto found = by_extension_.find(extension);
      if (found != by_extension_.end()) scan(found->second);
    }
  }
  scan(others_);
  return best < 0 ? nullptr : &patterns[static_cast<std::size_t>(best)];
}

// Only |path| itself is tested, not the folders above it: under the rule "build/", "build/x.c"
// gives false, so a walk has to ask about "build" before it goes in. A negated match ends the
// search too, which lets a nearer folder bring back what a farther one ignores.
bool IsIgnored(const IgnoreNode* node, std::string_view path,
               std::string_view name, const std::function<bool()>& is_folder) {
  for (; node != nullptr; node = node->parent.get()) {
    if (const IgnorePattern* last = node->LastMatch(path, name, is_folder)) {
      return !last->negated();
    }
  }
  return false;
}

bool ReadIgnoreFile(FileSystem& files, const std::string& path,
                    std::string* text) {
  text->clear();
  std::unique_ptr<ReadableFile> file;
  if (!files.OpenForRead(path, &file).ok()) return false;
  FileStatus status;
  // Asked of the open file rather than of the path, so what is checked is what is read.
  if (!file->Stat(&status).ok() || status.type != FileType::kRegular ||
      status.size > kLargestIgnoreFile) {
    return false;
  }
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    if (!file->Read(buffer, sizeof buffer, &got).ok()) {
      text->clear();
      return false;
    }
    if (got == 0) break;
    text->append(buffer, got);
    // Checked again while reading, since the file may grow after Stat. A file of exactly the limit
    // is accepted.
    if (static_cast<std::int64_t>(text->size()) > kLargestIgnoreFile) {
      text->clear();
      return false;
    }
  }
  return true;
}

std::vector<IgnorePattern> LoadExcludesFile(FileSystem& files,
                                            std::string_view repo_config,
                                            const std::string& base) {
  std::optional<std::string> setting;
  // |setting| is replaced only by a text that has the key, so the order of the calls below is the
  // order of precedence.
  auto take = [&](std::string_view text) {
    if (auto value = native_git::ConfigString(text, "core", "excludesfile")) {
      setting = std::move(value);
    }
  };
  const std::string home = Getenv("HOME");
  const std::string xdg = Getenv("XDG_CONFIG_HOME");
  const std::string xdg_git =
      !xdg.empty() ? xdg + "/git" : (home.empty() ? "" : home + "/.config/git");
  std::string text;
  // When this variable is set it stands in for both files below, even if the file it names can't
  // be read.
  if (const std::string global = Getenv("GIT_CONFIG_GLOBAL"); !global.empty()) {
    if (ReadIgnoreFile(files, ExpandHome(global), &text)) take(text);
  } else {
    if (!xdg_git.empty() && ReadIgnoreFile(files, xdg_git + "/config", &text)) {
      take(text);
    }
    if (!home.empty() && ReadIgnoreFile(files, home + "/.gitconfig", &text)) {
      take(text);
    }
  }
  take(repo_config);
  std::string path;
  // A setting that is present but empty leaves |path| empty: no file is read, and the default is
  // not used either.
  if (setting.has_value()) {
    path = ExpandHome(*setting);
  } else if (!xdg_git.empty()) {
    path = xdg_git + "/ignore";
  }
  std::vector<IgnorePattern> patterns;
  if (!path.empty() && ReadIgnoreFile(files, path, &text)) {
    ParseIgnoreText(text, base, &patterns);
  }
  return patterns;
}

IgnoreRoot LoadIgnoreRoot(FileSystem& files, const std::string& dir) {
  IgnoreRoot root;
  auto node = std::make_shared<IgnoreNode>();
  std::string real = native_git::RealPath(dir);
  native_git::Repository repository;
  std::string why;
  if (!real.empty() && native_git::FindRepository(real, &repository, &why) ==
                           native_git::Found::kRepository) {
    // If the config can't be read this stays empty, and the user's own settings decide alone.
    std::string config;
    (void)ReadIgnoreFile(files, repository.common_dir + "/config", &config);
    node->patterns = LoadExcludesFile(files, config, "");
    std::string exclude;
    if (ReadIgnoreFile(files, repository.common_dir + "/info/exclude",
                       &exclude)) {
      ParseIgnoreText(exclude, "", &node->patterns);
    }
    // The folders from the work tree's top down to |dir|'s parent.
    if (real.back() != '/') real.push_back('/');
    // Not longer means |dir| is the work tree's top: the prefix stays empty and there are no
    // folders above it to read.
    if (real.size() > repository.work_tree.size()) {
      root.prefix = real.substr(repository.work_tree.size());
      std::vector<std::string> bases = {""};
      // For the prefix "a/b/" the bases are "" and "a/". The slash that ends the prefix fails the
      // size test, so |dir|'s own .gitignore is not read here.
      for (std::size_t slash = root.prefix.find('/');
           slash != std::string::npos && slash + 1 < root.prefix.size();
           slash = root.prefix.find('/', slash + 1)) {
        bases.push_back(root.prefix.substr(0, slash + 1));
      }
      for (const std::string& base : bases) {
        std::string text;
        if (ReadIgnoreFile(files, repository.work_tree + base + ".gitignore",
                           &text)) {
          ParseIgnoreText(text, base, &node->patterns);
        }
      }
    }
  } else {
    node->patterns = LoadExcludesFile(files, "", "");
  }
  // This has to happen before the node is handed over, as |root| holds it as const.
  node->Compile();
  if (!node->patterns.empty()) root.node = std::move(node);
  return root;
}

}  // namespace zemb
