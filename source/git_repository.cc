#include "source/git_repository.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "source/git_config.h"
#include "system/posix_file_system.h"

namespace zemb::native_git {
namespace {

// --- Files ------------------------------------------------------------

// As libgit2 tests them: through links.
bool IsFile(FileSystem& files, const std::string& path) {
  return files.Stat(path).type == FileType::kRegular;
}
bool IsDirectory(FileSystem& files, const std::string& path) {
  return files.Stat(path).type == FileType::kDirectory;
}
bool Exists(FileSystem& files, const std::string& path) {
  return files.Stat(path).type != FileType::kMissing;
}

Read ReadText(FileSystem& files, const std::string& path, std::string* text,
              std::string* why) {
  return ReadWholeFile(files, path, text, why);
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


// --- The repository ----------------------------------------------------

enum class Looks { kRepository, kNot, kUnsure };

// A directory is a repository for libgit2 when it has HEAD, objects/ and
// refs/. One with a commondir file shares those with another; only a
// linked worktree's is taken on, in FromGitFile.
Looks LooksLikeRepository(FileSystem& files, const std::string& dir) {
  if (IsFile(files, dir + "/commondir")) return Looks::kUnsure;
  return IsFile(files, dir + "/HEAD") && IsDirectory(files, dir + "/objects") &&
                 IsDirectory(files, dir + "/refs")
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
Found Finish(FileSystem& files, const std::string& work_tree, const std::string& git_dir,
             const std::string& common_dir, const std::string& git_file,
             Repository* repository, std::string* why) {
  if (git_dir.size() > kLongestGitDir || common_dir.size() > kLongestGitDir) {
    *why = "the repository's path is very long";
    return Found::kDeclined;
  }
  std::string config;
  if (ReadText(files, common_dir + "/config", &config, why) == Read::kFailed) {
    return Found::kDeclined;
  }
  // A config.worktree counts only with extensions.worktreeConfig.
  bool worktree_config = false;
  if (!ConfigIsPlain(config, why, &worktree_config)) return Found::kDeclined;
  if (worktree_config) {
    std::string own;
    if (ReadText(files, git_dir + "/config.worktree", &own, why) ==
            Read::kFailed ||
        !ConfigIsPlain(own, why)) {
      return Found::kDeclined;
    }
  }
  if (!OwnedByUs(work_tree) || !OwnedByUs(git_dir) ||
      (!git_file.empty() && !OwnedByUs(git_file))) {
    *why = "the repository is not owned by the user running zemb";
    return Found::kDeclined;
  }
  repository->work_tree = work_tree == "/" ? work_tree : work_tree + "/";
  repository->index_file = git_dir + "/index";
  repository->common_dir = common_dir;
  return Found::kRepository;
}

// |dir|/.git is a directory that looks like a repository.
Found FromGitDirectory(FileSystem& files, const std::string& dir, const std::string& dot_git,
                       Repository* repository, std::string* why) {
  if (Exists(files, dot_git + "/gitdir")) {
    *why = dot_git + " has a gitdir file, as a worktree's Git directory has";
    return Found::kDeclined;
  }
  return Finish(files, dir, dot_git, dot_git, "", repository, why);
}

// |dir|/.git is a file: "gitdir: <path>", the path from |dir| when
// relative (a submodule's, a linked worktree's, git init
// --separate-git-dir's).
Found FromGitFile(FileSystem& files, const std::string& dir, const std::string& dot_git,
                  Repository* repository, std::string* why) {
  std::string text;
  if (ReadText(files, dot_git, &text, why) != Read::kRead) {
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
  const bool linked = IsFile(files, git_dir + "/commondir");
  if (linked) {
    std::string common;
    if (ReadText(files, git_dir + "/commondir", &common, why) != Read::kRead) {
      return Found::kDeclined;
    }
    common_dir = RealPath(Join(git_dir, TrimRight(common)));
    if (common_dir.empty() || common_dir == git_dir) {
      *why = "the commondir of " + git_dir + " is not another directory";
      return Found::kDeclined;
    }
  }
  if (!IsFile(files, git_dir + "/HEAD") || !IsDirectory(files, common_dir + "/objects") ||
      !IsDirectory(files, common_dir + "/refs")) {
    *why = "the Git directory that " + dot_git +
           " names does not look like a repository";
    return Found::kDeclined;
  }
  if (linked) {
    // A linked worktree: libgit2 takes the work tree from the gitdir file
    // in its Git directory, not from where the `.git` file was found.
    std::string back;
    if (ReadText(files, git_dir + "/gitdir", &back, why) != Read::kRead) {
      *why = git_dir + " has a commondir but no gitdir file";
      return Found::kDeclined;
    }
    std::string_view back_path = TrimRight(back);
    if (back_path.empty() || back_path[0] != '/' ||
        RealPath(Parent(std::string(back_path))) != dir) {
      *why = "the gitdir file of " + git_dir + " names another work tree";
      return Found::kDeclined;
    }
  } else if (Exists(files, git_dir + "/gitdir")) {
    *why = git_dir + " has a gitdir file but no commondir";
    return Found::kDeclined;
  }
  return Finish(files, dir, git_dir, common_dir, dot_git, repository, why);
}

}  // namespace

Found FindRepository(FileSystem& files, const std::string& real_dir,
                     Repository* repository, std::string* why) {
  if (real_dir.empty() || real_dir[0] != '/') {
    *why = "'" + real_dir + "' is not a real path";
    return Found::kDeclined;
  }
  // As libgit2 looks: in each directory first for .git, then whether the
  // directory is itself a Git directory; upwards to just below "/" (which
  // only a search that starts there looks at); no further once a path on
  // the way lies on another file system than the first one seen.
  bool have_device = false;
  std::uint64_t device = 0;
  auto same_file_system = [&](const FileStatus& st) {
    if (!have_device) {
      have_device = true;
      device = st.device;
    }
    return st.device == device;
  };
  for (std::string dir = real_dir;;) {
    const std::string dot_git = (dir == "/" ? "" : dir) + "/.git";
    FileStatus st = files.Stat(dot_git);
    if (st.type != FileType::kMissing) {
      if (!same_file_system(st)) return Found::kNone;
      if (st.type == FileType::kDirectory) {
        switch (LooksLikeRepository(files, dot_git)) {
          case Looks::kRepository:
            return FromGitDirectory(files, dir, dot_git, repository, why);
          case Looks::kUnsure:
            *why = dot_git + " has a commondir file";
            return Found::kDeclined;
          case Looks::kNot:
            break;
        }
      } else if (st.type == FileType::kRegular) {
        return FromGitFile(files, dir, dot_git, repository, why);
      }
    }
    st = files.Stat(dir);
    if (st.type != FileType::kMissing) {
      if (!same_file_system(st)) return Found::kNone;
      if (st.type == FileType::kDirectory &&
          LooksLikeRepository(files, dir) != Looks::kNot) {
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

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(
      ::realpath(path.c_str(), nullptr), &::free);
  return real != nullptr ? std::string(real.get()) : std::string();
}

Found FindRepository(const std::string& real_dir, Repository* repository,
                     std::string* why) {
  PosixFileSystem files;
  return FindRepository(files, real_dir, repository, why);
}

Read ReadWholeFile(FileSystem& files, const std::string& path,
                   std::string* bytes, std::string* why) {
  bytes->clear();
  std::unique_ptr<ReadableFile> file;
  if (Status s = files.OpenForRead(path, &file); !s.ok()) {
    if (s.error_number() == ENOENT) return Read::kMissing;
    *why = "cannot open " + path + ": " + s.ToString();
    return Read::kFailed;
  }
  FileStatus status;
  if (!file->Stat(&status).ok() || status.type != FileType::kRegular) {
    *why = path + " is not a regular file";
    return Read::kFailed;
  }
  // Sized to the file at once, then to what was read.
  bytes->reserve(static_cast<std::size_t>(status.size));
  char buffer[65536];
  for (;;) {
    std::size_t got = 0;
    if (Status s = file->Read(buffer, sizeof buffer, &got); !s.ok()) {
      *why = "cannot read " + path + ": " + s.ToString();
      return Read::kFailed;
    }
    if (got == 0) break;
    bytes->append(buffer, got);
  }
  return Read::kRead;
}

}  // namespace zemb::native_git
