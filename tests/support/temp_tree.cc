#include "tests/support/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace zemb::testing {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "temp tree: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::abort();
}

}  // namespace

ScopedTempTree::ScopedTempTree() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/zemb-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp " + pattern);
  root_ = pattern;
}

namespace {

// Removes everything below the open directory |dir| and closes it. Works
// relative to descriptors, so depth and path length do not matter, and
// gives back any permission a test took away.
void RemoveContents(int dir) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      ::fchmodat(dir, name.c_str(), 0700, 0);
      int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) RemoveContents(child);
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
  ::closedir(stream);
}

}  // namespace

ScopedTempTree::~ScopedTempTree() {
  ::chmod(root_.c_str(), 0700);
  int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) RemoveContents(dir);
  ::rmdir(root_.c_str());
}

std::string ScopedTempTree::Path(std::string_view relative) const {
  return root_ + "/" + std::string(relative);
}

void ScopedTempTree::MakeParents(std::string_view relative) const {
  std::filesystem::path parent =
      std::filesystem::path(Path(relative)).parent_path();
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) Die("mkdir -p " + parent.string());
}

void ScopedTempTree::File(std::string_view relative,
                          std::string_view content) const {
  MakeParents(relative);
  std::string path = Path(relative);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("create " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) Die("write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void ScopedTempTree::Dir(std::string_view relative) const {
  std::error_code error;
  std::filesystem::create_directories(Path(relative), error);
  if (error) Die("mkdir " + Path(relative));
}

void ScopedTempTree::Symlink(std::string_view relative,
                             std::string_view target) const {
  MakeParents(relative);
  if (::symlink(std::string(target).c_str(), Path(relative).c_str()) != 0) {
    Die("symlink " + Path(relative));
  }
}

void ScopedTempTree::Fifo(std::string_view relative) const {
  MakeParents(relative);
  if (::mkfifo(Path(relative).c_str(), 0644) != 0) Die("mkfifo");
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

std::set<int> ListedDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

std::set<int> OpenDescriptors() {
  // Another thread of the process may hold a descriptor for a moment (the
  // task library's workers read /sys/devices/system/cpu/online as they
  // start, whenever that is). Listings are taken until two in a row agree:
  // such a descriptor is in one of them at most, while one left open stays
  // in every listing.
  std::set<int> last = ListedDescriptors();
  for (int attempt = 0; attempt < 100; ++attempt) {
    ::sched_yield();
    std::set<int> now = ListedDescriptors();
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

}  // namespace zemb::testing
