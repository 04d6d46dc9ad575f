#include "source/git_index.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zemb::native_git {
namespace {

bool Decline(std::string* why, std::string reason) {
  *why = std::move(reason);
  return false;
}

// --- Files -------------------------------------------------------------

enum class Read { kRead, kMissing, kFailed };

// The whole file |path| into *bytes, sized exactly to it (so that a read
// past its end is one past the allocation, for the sanitizers to see).
Read ReadWhole(const std::string& path, std::vector<char>* bytes,
               std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read::kMissing;
    *why = "cannot open " + path + ": " + ::strerror(errno);
    return Read::kFailed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = path + " is not a regular file";
    return Read::kFailed;
  }
  bytes->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read " + path + ": " + ::strerror(errno);
      ::close(fd);
      return Read::kFailed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes->resize(got);
  return Read::kRead;
}

Read ReadText(const std::string& path, std::string* text, std::string* why) {
  std::vector<char> bytes;
  Read read = ReadWhole(path, &bytes, why);
  if (read == Read::kRead) text->assign(bytes.begin(), bytes.end());
  return read;
}

// As libgit2 tests them: through links.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// |path| from |base| when it is relative.
std::string Join(const std::string& base, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string joined = base;
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(path);
  return joined;
}

std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// --- Config ------------------------------------------------------------

bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string Lower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

std::string_view TrimLeftBlank(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

// The value after "=": quotes and escapes taken out, a comment cut off,
// blanks around it dropped. False for what is not read here with
// certainty: a line continued on the next, an open quote, an escape git
// does not know.
bool ParseValue(std::string_view raw, std::string* value, bool* quoted) {
  value->clear();
  *quoted = false;
  bool in_quotes = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_quotes && (c == '#' || c == ';')) break;
    if (c == '\\') {
      if (++i == raw.size()) return false;
      switch (raw[i]) {
        case '\\':
        case '"':
          value->push_back(raw[i]);
          break;
        case 'n':
          value->push_back('\n');
          break;
        case 't':
          value->push_back('\t');
          break;
        case 'b':
          value->push_back('\b');
          break;
        default:
          return false;
      }
      continue;
    }
    if (c == '"') {
      in_quotes = !in_quotes;
      *quoted = true;
      continue;
    }
    value->push_back(c);
  }
  if (in_quotes) return false;
  std::string_view trimmed = TrimRight(TrimLeftBlank(*value));
  *value = std::string(trimmed);
  return true;
}

// Reads a section header at the start of |*line| ("[core]",
// '[remote "origin"]', the old "[branch.main]"); leaves in |*line| what
// follows the "]".
bool ParseSectionHeader(std::string_view* line, std::string* section,
                        bool* has_subsection) {
  std::string_view s = line->substr(1);
  std::size_t i = 0;
  while (i < s.size() && (IsAsciiAlpha(s[i]) || IsAsciiDigit(s[i]) ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  std::string name = Lower(s.substr(0, i));
  *has_subsection = false;
  std::size_t dot = name.find('.');
  if (dot != std::string::npos) {
    *has_subsection = true;
    name.erase(dot);
  }
  if (name.empty()) return false;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == '"') {
    *has_subsection = true;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    if (i >= s.size()) return false;
    ++i;
  }
  if (i >= s.size() || s[i] != ']') return false;
  *section = name;
  *line = s.substr(i + 1);
  return true;
}

bool IsFalse(const std::string& value) {
  std::string v = Lower(value);
  return v == "false" || v == "no" || v == "off" || v == "0" || v.empty();
}

// --- Paths of entries --------------------------------------------------

// libgit2 refuses an index holding a path that could reach into a `.git`
// directory on some file system: ".git" in any case, its Windows short
// name "GIT~1", ".git" with trailing dots or blanks or an alternate data
// stream, the same spelled with characters that HFS+ ignores, and for a
// link, the same for ".gitmodules". Every such path is refused here too,
// and a few harmless ones with them (".git.old"): libgit2 has the last word.
bool ComponentIsPlain(std::string_view component, bool link) {
  if (component.empty() || component == "." || component == "..") {
    return false;
  }
  std::string folded;  // its ASCII characters, lowercase
  bool non_ascii = false;
  for (char c : component) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      non_ascii = true;
    } else {
      folded.push_back(AsciiLower(c));
    }
  }
  if (folded.compare(0, 4, "git~") == 0) return false;
  if (link && component.find('~') != std::string_view::npos) return false;
  if (folded.compare(0, 4, ".git") == 0) {
    if (folded.size() == 4 || link || non_ascii) return false;
    char next = folded[4];
    if (next == ' ' || next == '.' || next == ':' || next == '\\') {
      return false;
    }
  }
  return true;
}

bool PathIsPlain(std::string_view path, bool link) {
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (!ComponentIsPlain(path.substr(start, slash - start), link)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// --- The repository ----------------------------------------------------

enum class Looks { kRepository, kNot, kUnsure };

// A directory is a repository for libgit2 when it has HEAD, objects/ and
// refs/. One with a commondir file shares those with another; only a
// linked worktree's is taken on, in FromGitFile.
Looks LooksLikeRepository(const std::string& dir) {
  if (IsFile(dir + "/commondir")) return Looks::kUnsure;
  return IsFile(dir + "/HEAD") && IsDirectory(dir + "/objects") &&
                 IsDirectory(dir + "/refs")
             ? Looks::kRepository
             : Looks::kNot;
}

// libgit2 opens a repository only when its directories (and the `.git`
// file) belong to whoever runs it, or safe.directory lists it, which
// libgit2 reads from the user's config.
bool OwnedByUs(const std::string& path) {
  struct stat st;
  struct stat lst;
  const uid_t us = ::geteuid();
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == us &&
         ::lstat(path.c_str(), &lst) == 0 && lst.st_uid == us;
}

// libgit2 refuses paths in the repository so long that its longest file
// name there would not fit in PATH_MAX.
constexpr std::size_t kLongestGitDir = 3900;

// The parts common to both kinds of `.git`: the config, the owners.
Found Finish(const std::string& work_tree, const std::string& git_dir,
             const std::string& common_dir, const std::string& git_file,
             Repository* repository, std::string* why) {
  if (git_dir.size() > kLongestGitDir || common_dir.size() > kLongestGitDir) {
    *why = "the repository's path is very long";
    return Found::kDeclined;
  }
  std::string config;
  if (ReadText(common_dir + "/config", &config, why) == Read::kFailed) {
    return Found::kDeclined;
  }
  // (A config.worktree counts only with extensions.worktreeConfig.)
  if (!ConfigIsPlain(config, why)) return Found::kDeclined;
  if (!OwnedByUs(work_tree) || !OwnedByUs(git_dir) ||
      (!git_file.empty() && !OwnedByUs(git_file))) {
    *why = "the repository is not owned by the user running zemb";
    return Found::kDeclined;
  }
  repository->work_tree = work_tree == "/" ? work_tree : work_tree + "/";
  repository->index_file = git_dir + "/index";
  return Found::kRepository;
}

// |dir|/.git is a directory that looks like a repository.
Found FromGitDirectory(const std::string& dir, const std::string& dot_git,
                       Repository* repository, std::string* why) {
  if (Exists(dot_git + "/gitdir")) {
    *why = dot_git + " has a gitdir file, as a worktree's Git directory has";
    return Found::kDeclined;
  }
  return Finish(dir, dot_git, dot_git, "", repository, why);
}

// |dir|/.git is a file: "gitdir: <path>", the path from |dir| when
// relative (a submodule's, a linked worktree's, git init
// --separate-git-dir's).
Found FromGitFile(const std::string& dir, const std::string& dot_git,
                  Repository* repository, std::string* why) {
  std::string text;
  if (ReadText(dot_git, &text, why) != Read::kRead) {
    *why = "cannot read " + dot_git;
    return Found::kDeclined;
  }
  constexpr std::string_view kPrefix = "gitdir:";
  std::string_view content = TrimRight(text);
  if (content.size() <= kPrefix.size() ||
      content.compare(0, kPrefix.size(), kPrefix) != 0) {
    *why = dot_git + " does not name a Git directory";
    return Found::kDeclined;
  }
  content.remove_prefix(kPrefix.size());
  while (!content.empty() && IsSpace(content[0])) content.remove_prefix(1);
  if (content.empty() || content.find_first_of(std::string_view(
                             "\\\n\r\0", 4)) != std::string_view::npos) {
    *why = dot_git + " names its Git directory in a way not read here";
    return Found::kDeclined;
  }
  const std::string git_dir = RealPath(Join(dir, content));
  if (git_dir.empty()) {
    *why = "the Git directory that " + dot_git + " names cannot be resolved";
    return Found::kDeclined;
  }

  std::string common_dir = git_dir;
  const bool linked = IsFile(git_dir + "/commondir");
  if (linked) {
    std::string common;
    if (ReadText(git_dir + "/commondir", &common, why) != Read::kRead) {
      return Found::kDeclined;
    }
    common_dir = RealPath(Join(git_dir, TrimRight(common)));
    if (common_dir.empty() || common_dir == git_dir) {
      *why = "the commondir of " + git_dir + " is not another directory";
      return Found::kDeclined;
    }
  }
  if (!IsFile(git_dir + "/HEAD") || !IsDirectory(common_dir + "/objects") ||
      !IsDirectory(common_dir + "/refs")) {
    *why = "the Git directory that " + dot_git +
           " names does not look like a repository";
    return Found::kDeclined;
  }
  if (linked) {
    // A linked worktree: libgit2 takes the work tree from the gitdir file
    // in its Git directory, not from where the `.git` file was found.
    std::string back;
    if (ReadText(git_dir + "/gitdir", &back, why) != Read::kRead) {
      *why = git_dir + " has a commondir but no gitdir file";
      return Found::kDeclined;
    }
    std::string_view back_path = TrimRight(back);
    if (back_path.empty() || back_path[0] != '/' ||
        RealPath(Parent(std::string(back_path))) != dir) {
      *why = "the gitdir file of " + git_dir + " names another work tree";
      return Found::kDeclined;
    }
  } else if (Exists(git_dir + "/gitdir")) {
    *why = git_dir + " has a gitdir file but no commondir";
    return Found::kDeclined;
  }
  return Finish(dir, git_dir, common_dir, dot_git, repository, why);
}

}  // namespace

Found FindRepository(const std::string& real_dir, Repository* repository,
                     std::string* why) {
  if (real_dir.empty() || real_dir[0] != '/') {
    *why = "'" + real_dir + "' is not a real path";
    return Found::kDeclined;
  }
  // As libgit2 looks: in each directory first for .git, then whether the
  // directory is itself a Git directory; upwards to just below "/" (which
  // only a search that starts there looks at); no further once a path on
  // the way lies on another file system than the first one seen.
  bool have_device = false;
  dev_t device = 0;
  auto same_file_system = [&](const struct stat& st) {
    if (!have_device) {
      have_device = true;
      device = st.st_dev;
    }
    return st.st_dev == device;
  };
  for (std::string dir = real_dir;;) {
    const std::string dot_git = (dir == "/" ? "" : dir) + "/.git";
    struct stat st;
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (!same_file_system(st)) return Found::kNone;
      if (S_ISDIR(st.st_mode)) {
        switch (LooksLikeRepository(dot_git)) {
          case Looks::kRepository:
            return FromGitDirectory(dir, dot_git, repository, why);
          case Looks::kUnsure:
            *why = dot_git + " has a commondir file";
            return Found::kDeclined;
          case Looks::kNot:
            break;
        }
      } else if (S_ISREG(st.st_mode)) {
        return FromGitFile(dir, dot_git, repository, why);
      }
    }
    if (::stat(dir.c_str(), &st) == 0) {
      if (!same_file_system(st)) return Found::kNone;
      if (S_ISDIR(st.st_mode) && LooksLikeRepository(dir) != Looks::kNot) {
        // A bare repository, or the inside of a .git directory.
        *why = dir + " is itself a Git directory";
        return Found::kDeclined;
      }
    }
    const std::string parent = Parent(dir);
    if (dir == "/" || parent == "/") return Found::kNone;
    dir = parent;
  }
}

bool ConfigIsPlain(std::string_view text, std::string* why) {
  std::string section;
  bool has_subsection = false;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimLeftBlank(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (!ParseSectionHeader(&line, &section, &has_subsection)) {
        return Decline(why, "a config section header not read here");
      }
      if (section == "include" || section == "includeif") {
        return Decline(why, "the config includes other files");
      }
      if (section == "extensions") {
        return Decline(why, "the config sets repository extensions");
      }
      line = TrimLeftBlank(line);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    }
    // name [= value]
    std::size_t i = 0;
    if (line.empty() || !IsAsciiAlpha(line[0])) {
      return Decline(why, "a config line not read here");
    }
    while (i < line.size() &&
           (IsAsciiAlpha(line[i]) || IsAsciiDigit(line[i]) || line[i] == '-')) {
      ++i;
    }
    const std::string key = Lower(line.substr(0, i));
    std::string_view rest = TrimLeftBlank(line.substr(i));
    std::string value;
    bool has_value = false;
    bool quoted = false;
    if (!rest.empty()) {
      if (rest[0] != '=' || !ParseValue(rest.substr(1), &value, &quoted)) {
        return Decline(why, "a config line not read here");
      }
      has_value = true;
    }
    if (section.empty()) {
      return Decline(why, "a config entry outside any section");
    }
    if (section != "core" || has_subsection) continue;
    if (key == "worktree") {
      return Decline(why, "the config sets core.worktree");
    }
    if (key == "bare" && (!has_value || quoted || !IsFalse(value))) {
      return Decline(why, "the config sets core.bare");
    }
    if (key == "repositoryformatversion" &&
        (quoted || (value != "0" && value != "1"))) {
      return Decline(why, "the config sets repository format version " + value);
    }
  }
  return true;
}

namespace {

std::uint32_t Be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
         std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint16_t Be16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The layout (git's Documentation/gitformat-index.txt): "DIRC", version,
// entry count; the entries; extensions; the SHA-1 of all before it (not
// checked, as git does not by default). A repository of another hash
// says so in extensions.objectformat, which ConfigIsPlain declines.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kChecksumSize = 20;
// ctime, mtime, dev, ino, mode, uid, gid, size (4 bytes each but the
// times 8), object name, flags.
constexpr std::size_t kEntryFixedSize = 62;
constexpr std::size_t kModeOffset = 24;
constexpr std::size_t kFlagsOffset = 60;
constexpr std::uint16_t kFlagExtended = 0x4000;
constexpr std::uint16_t kNameMask = 0x0fff;
// skip-worktree and intent-to-add; the rest is reserved.
constexpr std::uint16_t kExtendedFlagsKnown = 0x6000;

bool ModeIsTracked(std::uint32_t mode) {
  return mode == 0100644 || mode == 0100755 || mode == 0120000 ||
         mode == 0160000;
}

}  // namespace

bool ParseIndex(std::string_view data,
                const std::function<void(std::string_view)>& visit,
                std::string* why) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < kHeaderSize + kChecksumSize) {
    return Decline(why, "the index is shorter than its header");
  }
  if (data.compare(0, 4, "DIRC") != 0) {
    return Decline(why, "the index does not start with DIRC");
  }
  const std::uint32_t version = Be32(bytes + 4);
  if (version < 2 || version > 4) {
    return Decline(why, "index version " + std::to_string(version));
  }
  const std::uint32_t count = Be32(bytes + 8);
  const std::size_t end = data.size() - kChecksumSize;
  std::size_t pos = kHeaderSize;
  std::string path;  // in version 4 each path is told from the one before
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - pos < kEntryFixedSize) {
      return Decline(why, "the index ends inside entry " + std::to_string(i));
    }
    const std::uint32_t mode = Be32(bytes + pos + kModeOffset);
    const std::uint16_t flags = Be16(bytes + pos + kFlagsOffset);
    std::size_t name_at = pos + kEntryFixedSize;
    if ((flags & kFlagExtended) != 0) {
      if (version < 3) {
        return Decline(why, "extended flags in an index of version 2");
      }
      if (end - name_at < 2) {
        return Decline(why, "the index ends inside entry " + std::to_string(i));
      }
      if ((Be16(bytes + name_at) & ~kExtendedFlagsKnown) != 0) {
        return Decline(why, "reserved extended flags in the index");
      }
      name_at += 2;
    }
    const std::size_t name_length = flags & kNameMask;
    std::size_t name_end;  // where the path's NUL is
    if (version < 4) {
      const void* nul = ::memchr(data.data() + name_at, '\0', end - name_at);
      if (nul == nullptr) {
        return Decline(why, "the index ends inside entry " + std::to_string(i));
      }
      name_end =
          static_cast<std::size_t>(static_cast<const char*>(nul) - data.data());
      path.assign(data.data() + name_at, name_end - name_at);
      // NULs pad each entry to a multiple of 8 bytes, at least one.
      const std::size_t entry_size =
          (name_end - pos + 8) & ~static_cast<std::size_t>(7);
      if (entry_size > end - pos) {
        return Decline(why, "the index ends inside entry " + std::to_string(i));
      }
      pos += entry_size;
    } else {
      // How many bytes to strip from the end of the path before, as an
      // offset varint (each continuation adds one), then the rest of this
      // path up to its NUL; no padding.
      std::size_t at = name_at;
      if (at >= end) {
        return Decline(why, "the index ends inside entry " + std::to_string(i));
      }
      unsigned char c = bytes[at++];
      std::uint64_t strip = c & 0x7f;
      while ((c & 0x80) != 0) {
        if (at >= end || strip >= (std::uint64_t{1} << 56)) {
          return Decline(why, "a bad prefix length in the index");
        }
        c = bytes[at++];
        strip = ((strip + 1) << 7) | (c & 0x7f);
      }
      if (strip > path.size()) {
        return Decline(why, "a bad prefix length in the index");
      }
      const void* nul = ::memchr(data.data() + at, '\0', end - at);
      if (nul == nullptr) {
        return Decline(why, "the index ends inside entry " + std::to_string(i));
      }
      name_end =
          static_cast<std::size_t>(static_cast<const char*>(nul) - data.data());
      path.resize(path.size() - static_cast<std::size_t>(strip));
      path.append(data.data() + at, name_end - at);
      pos = name_end + 1;
    }
    // The length in the flags, where it fits there, must be the path's.
    if (name_length < kNameMask ? path.size() != name_length
                                : path.size() < kNameMask) {
      return Decline(why, "a path length in the index that does not match");
    }
    if (!ModeIsTracked(mode)) {
      // A sparse index's directory entries (040000) among them.
      return Decline(why, "an index entry of mode " + std::to_string(mode));
    }
    if (!PathIsPlain(path, mode == 0120000)) {
      return Decline(why, "an index path libgit2 may refuse");
    }
    visit(path);
  }
  // Extensions: a signature, a size, the data; up to the checksum.
  while (pos < end) {
    if (end - pos < 8) {
      return Decline(why,
                     "bytes after the index entries that are no extension");
    }
    const std::uint32_t size = Be32(bytes + pos + 4);
    if (size > end - pos - 8) {
      return Decline(why, "an index extension runs past the end");
    }
    // One whose signature starts with a capital letter ("TREE", "REUC",
    // "UNTR", "EOIE", ...) only makes work faster and may be skipped;
    // any other ("link" of a split index, "sdir" of a sparse one) changes
    // what the entries mean.
    if (bytes[pos] < 'A' || bytes[pos] > 'Z') {
      return Decline(why, "the index needs its extension '" +
                              std::string(data.substr(pos, 4)) + "'");
    }
    pos += 8 + size;
  }
  return true;
}

bool ReadIndexFile(const std::string& path,
                   const std::function<void(std::string_view)>& visit,
                   std::string* why) {
  std::vector<char> bytes;
  switch (ReadWhole(path, &bytes, why)) {
    case Read::kMissing:
      return true;
    case Read::kFailed:
      return false;
    case Read::kRead:
      break;
  }
  return ParseIndex(std::string_view(bytes.data(), bytes.size()), visit, why);
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(
      ::realpath(path.c_str(), nullptr), &::free);
  return real != nullptr ? std::string(real.get()) : std::string();
}

}  // namespace zemb::native_git
