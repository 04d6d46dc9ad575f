#include "source/git_tracked.h"

#include <dlfcn.h>
#include <git2.h>

#include <algorithm>
#include <memory>

#include "source/git_index.h"
#include "system/posix_file_system.h"

namespace zemb {
namespace {

// libgit2 is loaded only where the index reader of source/git_index.h
// declines, and then set up once and left set up (the program reads a few
// indexes and ends). Linked in, it and the libraries it needs (TLS,
// Kerberos, SSH) took 5 ms from every start of zemb, which mostly counts a
// tree in a few; set up, it reads the system's CA certificates (10 ms).
struct Libgit2 {
#define ZEMB_LIBGIT2_FUNCTIONS(X) \
  X(git_libgit2_init)             \
  X(git_error_last)               \
  X(git_repository_open_ext)      \
  X(git_repository_free)          \
  X(git_repository_workdir)       \
  X(git_repository_index)         \
  X(git_index_free)               \
  X(git_index_entrycount)         \
  X(git_index_get_byindex)
#define ZEMB_DECLARE(name) decltype(&::name) name = nullptr;
  ZEMB_LIBGIT2_FUNCTIONS(ZEMB_DECLARE)
#undef ZEMB_DECLARE
  std::string failure;  // why it could not be loaded; empty when it was
};

const Libgit2& LoadLibgit2() {
  static const Libgit2 git = [] {
    Libgit2 git;
    void* library = ::dlopen(ZEMB_LIBGIT2_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      git.failure = std::string("cannot load ") + ZEMB_LIBGIT2_SONAME + ": " +
                    (why != nullptr ? why : "unknown error");
      return git;
    }
#define ZEMB_RESOLVE(name)                                                  \
  git.name = reinterpret_cast<decltype(git.name)>(::dlsym(library, #name)); \
  if (git.name == nullptr) {                                                \
    git.failure = std::string(ZEMB_LIBGIT2_SONAME) + " lacks " #name;       \
    return git;                                                             \
  }
    ZEMB_LIBGIT2_FUNCTIONS(ZEMB_RESOLVE)
#undef ZEMB_RESOLVE
    if (git.git_libgit2_init() < 0) git.failure = "cannot set up libgit2";
    return git;
  }();
  return git;
}

std::string LastGitError(const Libgit2& git) {
  const git_error* error = git.git_error_last();
  return error != nullptr && error->message != nullptr ? error->message
                                                       : "unknown error";
}

using native_git::RealPath;

// Where the real directory |real_dir| lies in the work tree |work_tree|
// (a real path ending in "/"): *prefix is "" at its top, else "sub/dir/".
// False when it lies outside.
bool PrefixIn(const std::string& real_dir, const std::string& work_tree,
              std::string* prefix) {
  *prefix = real_dir.back() == '/' ? real_dir : real_dir + "/";
  if (prefix->compare(0, work_tree.size(), work_tree) != 0) return false;
  prefix->erase(0, work_tree.size());
  return true;
}

struct RepositoryDeleter {
  void operator()(git_repository* repository) const {
    LoadLibgit2().git_repository_free(repository);
  }
};
struct IndexDeleter {
  void operator()(git_index* index) const {
    LoadLibgit2().git_index_free(index);
  }
};

}  // namespace

std::unique_ptr<GitTracked> GitTracked::Load(const std::string& dir,
                                             std::string* error,
                                             GitReader reader,
                                             GitProblem* problem) {
  GitProblem ignored = GitProblem::kNone;
  if (problem == nullptr) problem = &ignored;
  *problem = GitProblem::kNone;
  if (reader == GitReader::kLibgit2) return LoadWithLibgit2(dir, error, problem);
  std::unique_ptr<GitTracked> tracked;
  std::string why;
  switch (LoadNative(dir, &tracked, &why, problem)) {
    case Native::kLoaded:
      return tracked;
    case Native::kFailed:
      *error = why;
      return nullptr;
    case Native::kDeclined:
      break;
  }
  if (reader == GitReader::kNative) {
    *error = "'" + dir + "': left to libgit2: " + why;
    *problem = GitProblem::kIndex;
    return nullptr;
  }
  return LoadWithLibgit2(dir, error, problem);
}

std::vector<std::string> GitTracked::Files() const {
  std::vector<std::string> files(files_.begin(), files_.end());
  std::sort(files.begin(), files.end());
  return files;
}

void GitTracked::Add(std::string_view path, std::string_view prefix) {
  if (path.compare(0, prefix.size(), prefix) != 0) return;
  path.remove_prefix(prefix.size());
  // Every directory on the way down holds it. An entry of a conflict
  // comes once per stage; the sets keep one.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    directories_.emplace(path.substr(0, slash));
  }
  files_.emplace(path);
}

GitTracked::Native GitTracked::LoadNative(const std::string& dir,
                                          std::unique_ptr<GitTracked>* tracked,
                                          std::string* error,
                                          GitProblem* problem) {
  const std::string real_dir = RealPath(dir);
  if (real_dir.empty()) {
    *error = "cannot resolve " + dir;
    return Native::kDeclined;
  }
  native_git::Repository repository;
  switch (native_git::FindRepository(real_dir, &repository, error)) {
    case native_git::Found::kRepository:
      break;
    case native_git::Found::kNone:
      *error = "'" + dir + "' is not in a Git work tree";
      *problem = GitProblem::kNoWorkTree;
      return Native::kFailed;
    case native_git::Found::kDeclined:
      return Native::kDeclined;
  }
  std::string prefix;
  if (!PrefixIn(real_dir, repository.work_tree, &prefix)) {
    *error = real_dir + " is not below " + repository.work_tree;
    return Native::kDeclined;
  }
  auto made = std::unique_ptr<GitTracked>(new GitTracked());
  PosixFileSystem files;
  switch (native_git::ReadIndexFile(
      files, repository.index_file,
      [&](std::string_view path) { made->Add(path, prefix); }, error)) {
    case native_git::IndexRead::kRead:
      break;
    case native_git::IndexRead::kDeclined:
      return Native::kDeclined;
    case native_git::IndexRead::kDamaged:
      // No other reader is asked: what it made of the file would be a
      // guess (libgit2 reads some damage as if the file were whole).
      *error = "'" + dir + "': the Git index " + repository.index_file +
               " is damaged: " + *error;
      *problem = GitProblem::kIndex;
      return Native::kFailed;
  }
  *tracked = std::move(made);
  return Native::kLoaded;
}

std::unique_ptr<GitTracked> GitTracked::LoadWithLibgit2(const std::string& dir,
                                                        std::string* error,
                                                        GitProblem* problem) {
  const Libgit2& git = LoadLibgit2();
  *problem = GitProblem::kIndex;
  if (!git.failure.empty()) {
    *error = git.failure;
    return nullptr;
  }
  const std::string quoted = "'" + dir + "'";
  git_repository* raw_repository = nullptr;
  // Upwards from |dir| as git looks for it, not across file systems.
  if (int e =
          git.git_repository_open_ext(&raw_repository, dir.c_str(), 0, nullptr);
      e != 0) {
    *error = e == GIT_ENOTFOUND ? quoted + " is not in a Git work tree"
                                : quoted + ": " + LastGitError(git);
    if (e == GIT_ENOTFOUND) *problem = GitProblem::kNoWorkTree;
    return nullptr;
  }
  std::unique_ptr<git_repository, RepositoryDeleter> repository(raw_repository);
  const char* workdir = git.git_repository_workdir(repository.get());
  if (workdir == nullptr) {
    *error = quoted + " is in a bare Git repository, which has no work tree";
    *problem = GitProblem::kNoWorkTree;
    return nullptr;
  }
  // Both resolved, so that links on the way do not hide where |dir| lies.
  const std::string real_dir = RealPath(dir);
  std::string real_workdir = RealPath(workdir);
  if (real_dir.empty() || real_workdir.empty()) {
    *error = quoted + ": cannot resolve its path";
    return nullptr;
  }
  if (real_workdir.back() != '/') real_workdir.push_back('/');
  std::string prefix;
  if (!PrefixIn(real_dir, real_workdir, &prefix)) {
    *error = quoted + " is not in a Git work tree";
    *problem = GitProblem::kNoWorkTree;
    return nullptr;
  }

  git_index* raw_index = nullptr;
  if (git.git_repository_index(&raw_index, repository.get()) != 0) {
    *error = quoted + ": cannot read the Git index: " + LastGitError(git);
    return nullptr;
  }
  std::unique_ptr<git_index, IndexDeleter> index(raw_index);
  auto tracked = std::unique_ptr<GitTracked>(new GitTracked());
  const std::size_t count = git.git_index_entrycount(index.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git.git_index_get_byindex(index.get(), i);
    if (entry == nullptr || entry->path == nullptr) continue;
    tracked->Add(entry->path, prefix);
  }
  return tracked;
}

}  // namespace zemb
