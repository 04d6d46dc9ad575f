/*
 * Copies a program's bytes into a new folder that other users may enter and remembers the path, so
 * that later calls with the same program string return it without copying again. The record is a
 * function-local static, and its destructor deletes each copy and then its folder at normal exit.
 * One mutex covers both lookup and copying, so threads asking for the same program at once get a
 * single copy.
 */
#include "tests/support/shared_copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace zemb::testing {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "shared copy: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

struct Copies {
  std::mutex mutex;
  std::map<std::string, std::string> by_program;  // program -> copy
  std::map<std::string, std::string> folders;     // copy -> its folder
  ~Copies() {
    for (const auto& [copy, folder] : folders) {
      ::unlink(copy.c_str());
      ::rmdir(folder.c_str());
    }
  }
};

Copies& AllCopies() {
  static Copies copies;
  return copies;
}

}  // namespace

const std::string& SharedCopy(const std::string& program) {
  Copies& copies = AllCopies();
  std::lock_guard<std::mutex> lock(copies.mutex);
  auto found = copies.by_program.find(program);
  if (found != copies.by_program.end()) return found->second;
  const char* tmpdir = ::getenv("TMPDIR");
  std::string folder = std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") +
                       "/zemb-shared-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) Die("mkdtemp " + folder);
  // mkdtemp makes the folder with mode 0700, which would keep other users out.
  if (::chmod(folder.c_str(), 0755) != 0) Die("chmod " + folder);
  const std::string copy = folder + "/" + program.substr(program.rfind('/') + 1);
  int in = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Die("open " + program);
  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) Die("create " + copy);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read " + program);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) Die("write " + copy);
      done += w;
    }
  }
  ::close(in);
  // The umask cuts the mode given to open: under 077, 0755 becomes 0700. fchmod sets the full mode
  // regardless.
  if (::fchmod(out, 0755) != 0) Die("chmod " + copy);
  if (::close(out) != 0) Die("close " + copy);
  copies.folders[copy] = folder;
  // Map elements stay in place on later insertions, so the returned reference stays valid until
  // the static is destroyed.
  return copies.by_program[program] = copy;
}

}  // namespace zemb::testing
