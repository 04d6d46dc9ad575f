// Ignore rules: what Git's ignore files (gitignore(5)) and `.ignore` files
// leave out of a tree, compiled once per file into patterns, and kept as a
// chain of folders down the walk.
//
// Precedence, lowest first, the last matching pattern deciding:
// core.excludesFile, $GIT_DIR/info/exclude, then each folder's .gitignore
// from the work tree's top down to the folder of the path, and in each
// folder its .ignore after its .gitignore. A folder holding a `.git` (a
// submodule, a repository of its own) starts a new chain: the rules of the
// repository around it stop there, as Git stops at it.

#ifndef ZEMB_SOURCE_IGNORE_RULES_H_
#define ZEMB_SOURCE_IGNORE_RULES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "system/file_system.h"

namespace zemb {

// One line of an ignore file, compiled. Immutable, copyable.
class IgnorePattern final {
 public:
  // The pattern of |line| (no line end) in a file of the folder |base|
  // ("" or "a/b/", relative to the root the rules are matched from). False
  // for a line that holds no pattern: blank, a comment, "!" or "/" alone.
  static bool Parse(std::string_view line, std::string base,
                    IgnorePattern* pattern);

  // Whether the pattern matches |path| (relative to the root, below the
  // pattern's base), whose last component is |name|. |is_folder| is asked
  // only for a folder-only pattern that would match otherwise.
  bool Matches(std::string_view path, std::string_view name,
               const std::function<bool()>& is_folder) const;

  bool negated() const { return negated_; }
  // The folder of a pattern matched against the path (one that held a
  // "/"); empty for one matched against names, which needs none.
  const std::string& base() const { return base_; }
  // For the index of IgnoreNode: a pattern that matches only the name
  // |literal_name()| (not anchored, no glob), or only names ending in
  // |suffix()| ("*.o": ".o").
  bool IsLiteralName() const { return kind_ == Kind::kLiteral && !anchored_; }
  // A pattern that matches only the path base() + text() ("/vmlinux").
  bool IsLiteralPath() const { return kind_ == Kind::kLiteral && anchored_; }
  bool IsSuffix() const { return kind_ == Kind::kSuffix; }
  const std::string& text() const { return glob_; }

 private:
  enum class Kind { kLiteral, kSuffix, kGlob };
  std::string glob_;  // without "!", a leading "/" and a trailing "/"
  std::string base_;
  Kind kind_ = Kind::kGlob;
  bool negated_ = false;
  bool folder_only_ = false;  // ended in "/"
  bool anchored_ = false;     // held a "/": matched against the path
  // For a glob without "**": what any text it matches holds, so that most
  // texts are turned down before the glob is run: |head_| bytes of the glob
  // that the text starts with, |tail_| it ends with, and, for a glob that
  // starts with one "*", the |inner_size_| bytes after it, found anywhere.
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;
  std::uint32_t inner_size_ = 0;
};

// Appends to |patterns| those of the ignore file contents |text| (lines
// ending in LF or CR LF; a UTF-8 byte order mark skipped).
void ParseIgnoreText(std::string_view text, const std::string& base,
                     std::vector<IgnorePattern>* patterns);

// The patterns of one folder, and those of the folders above it. Immutable
// once made (after Compile); shared by the folders below, and by threads.
struct IgnoreNode {
  std::shared_ptr<const IgnoreNode> parent;  // null: the chain starts here
  std::vector<IgnorePattern> patterns;       // in order of precedence

  // Indexes |patterns| so that a name is tested against the few that may
  // match it: a name (a file's .gitignore of 150 lines is mostly "*.ext"
  // and plain names) goes to its candidates by a hash lookup. Call once,
  // after |patterns| is complete.
  void Compile();
  // The last pattern that matches (see IgnorePattern::Matches), or null.
  const IgnorePattern* LastMatch(std::string_view path, std::string_view name,
                                 const std::function<bool()>& is_folder) const;

 private:
  using Positions = std::vector<std::uint32_t>;  // into |patterns|, ascending
  // Looked up by string_view, without making a string for each name.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  using Index =
      std::unordered_map<std::string, Positions, Hash, std::equal_to<>>;
  Index by_name_;
  Index by_extension_;  // from the last '.'
  Index by_path_;       // the whole path, for IsLiteralPath
  // One of 1024 bits per key of an index, from the key's length and a few
  // of its bytes: most names that no key matches find their bit clear,
  // and skip the hash lookup.
  struct KeyBits {
    std::uint64_t words[16] = {};
    void Add(std::string_view key);
    bool MayHold(std::string_view key) const;  // |key| not empty
  };
  KeyBits name_bits_;
  KeyBits extension_bits_;
  KeyBits path_bits_;
  Positions others_;
  bool compiled_ = false;
};

// Whether |path| (relative to the root; last component |name|) is
// ignored by the chain that ends in |node|: the last pattern that matches
// it, searching from |node| up, decides; no match, not ignored.
bool IsIgnored(const IgnoreNode* node, std::string_view path,
               std::string_view name, const std::function<bool()>& is_folder);

// Reads the ignore file |path| through |files| into |text|. A file that is
// missing, no regular file, unreadable or larger than Git reads (100 MiB)
// gives no text and false.
bool ReadIgnoreFile(FileSystem& files, const std::string& path,
                    std::string* text);

// The rules that hold at the top of a walk of |dir|, before its own
// ignore files: the user's core.excludesFile, and, when |dir| lies in a
// Git work tree, its info/exclude and the .gitignore files of the folders
// from the work tree's top down to |dir|'s parent.
struct IgnoreRoot {
  std::shared_ptr<const IgnoreNode> node;  // null when there are none
  // Where |dir| lies below the root its paths are matched from: "" at the
  // top of a work tree or outside one, else "sub/dir/".
  std::string prefix;
};
IgnoreRoot LoadIgnoreRoot(FileSystem& files, const std::string& dir);

// The user's core.excludesFile patterns, with the base |base|:
// GIT_CONFIG_GLOBAL, else $XDG_CONFIG_HOME/git/config and ~/.gitconfig,
// then the repository config |repo_config| (may be empty), the last
// setting winning; unset, $XDG_CONFIG_HOME/git/ignore, or
// ~/.config/git/ignore when XDG_CONFIG_HOME is unset or empty.
std::vector<IgnorePattern> LoadExcludesFile(FileSystem& files,
                                            std::string_view repo_config,
                                            const std::string& base);

}  // namespace zemb

#endif  // ZEMB_SOURCE_IGNORE_RULES_H_
