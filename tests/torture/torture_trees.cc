/*
 * Builds directory trees on the real file system, each below the root of the TortureTree passed
 * in. The builders share no state and use different top-level names, so several can fill one tree.
 * Most entries go through ScopedTempTree; the deep chain is made through directory descriptors,
 * and the socket and permission modes through direct system calls, whose failure aborts the
 * process.
 */
#include "tests/torture/torture_trees.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zemb::testing {

void BuildChain(const TortureTree& tree) {
  // 3000 levels of "/d" add 6000 bytes to the root's path, more than PATH_MAX (4096), so the files
  // are written relative to each level's descriptor.
  MakeChain(tree.root(), "d", kChainDepth,
            [](int fd, int) { WriteFileAt(fd, "f.txt", "x\n"); });
}

void BuildCycles(const TortureTree& tree) {
  const ScopedTempTree& t = tree.tree();
  t.File("t/f0.c", "1\n");
  t.File("t/a/f1.c", "1\n2\n");
  t.File("t/a/b/f2.c", "1\n2\n3\n");
  t.File("t/p/fp.h", "p\n");
  t.File("t/r/fr.h", "r\n");
  t.Symlink("t/a/self", ".");
  t.Symlink("t/a/b/up1", "..");
  t.Symlink("t/a/b/c/up3", "../../..");
  t.Dir("t/a/b/c/d/e");
  // Five steps up from t/a/b/c/d/e pass d, c, b and a and end at t.
  t.Symlink("t/a/b/c/d/e/up5", "../../../../..");
  // With the next link this makes a cycle without an ancestor link: t/p/q/s is t/p again.
  t.Symlink("t/p/q", "../r");
  t.Symlink("t/r/s", "../p");
  t.Symlink("t/abs", tree.Path("t"));
  t.Symlink("t/x/again", "../a");
}

void BuildLinks(const TortureTree& tree) {
  const ScopedTempTree& t = tree.tree();
  t.File("r/real.txt", "1\n2\n");
  t.Symlink("r/l1.md", "l2");
  t.Symlink("r/l2", "real.txt");
  t.File("r/realdir/x.c", "x\n");
  t.Symlink("r/dl1", "dl2");
  t.Symlink("r/dl2", "realdir");
  t.Symlink("r/broken", "nowhere");
  t.Symlink("r/broken2.txt", "broken");
  t.Symlink("r/loopA", "loopB");
  t.Symlink("r/loopB", "loopA");
  t.Symlink("r/self", "self");
  // Fails with ENOTDIR, not ENOENT, as real.txt exists but is no directory.
  t.Symlink("r/below_file", "real.txt/x");
  for (int i = 0; i < 5; ++i) {
    t.Symlink("r/short" + std::to_string(i),
              i == 4 ? "real.txt" : "short" + std::to_string(i + 1));
  }
  // Link i needs 60 - i hops to the file: long59 one, long0 sixty. The last target lies in r/, so
  // both directories belong together.
  for (int i = 0; i < 60; ++i) {
    t.Symlink("links/long" + std::to_string(i),
              i == 59 ? "../r/real.txt" : "long" + std::to_string(i + 1));
  }
}

UniqueFd BuildSpecialFiles(const TortureTree& tree) {
  const ScopedTempTree& t = tree.tree();
  t.File("s/a.txt", "1\n");
  t.Fifo("s/fifo");
  t.Symlink("s/fifo_link", "fifo");
  t.Symlink("s/null", "/dev/null");
  t.Symlink("s/zero", "/dev/zero");
  t.Symlink("s/urandom", "/dev/urandom");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string path = tree.Path("s/sock");
  // The path must leave room for the terminating zero that addr's initialisation provides.
  if (!sock.valid() || path.size() >= sizeof addr.sun_path) std::abort();
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), 1) != 0) {
    std::perror("socket s/sock");
    std::abort();
  }
  return sock;
}

std::string Name255() { return std::string(250, 'n') + ".long"; }

void BuildOddNames(const TortureTree& tree) {
  const ScopedTempTree& t = tree.tree();
  t.File("o/new\nline.t\nxt", "1\n2\n");
  t.File("o/  both ends.txt  ", "1\n");
  // \xc3 opens a two-byte UTF-8 sequence, which \x28 cannot continue.
  t.File("o/\xff\xfe\xfd.\xc3\x28", "x");
  t.File("o/" + Name255(), "\n\n\n");
  t.File("o/" + std::string(255, 'D') + "/f.c", "c\n");
  t.File("o/tab\t.c\r", "");
  t.File("o/...", "1\n");
  t.File("o/trailing.", "1\n");
  t.File("o/\x01\x7f.ctl", "\r\n");
  t.File("o/ \n", "1\n");
}

void BuildLocked(const TortureTree& tree) {
  const ScopedTempTree& t = tree.tree();
  t.File("unreadable/ok.txt", "1\n");
  t.File("unreadable/locked.txt", "1\n");
  t.File("unlistable/ok.txt", "1\n");
  t.File("unlistable/sub/never.txt", "1\n");
  t.File("unsearchable/ok.txt", "1\n");
  t.File("unsearchable/sub/hidden.txt", "1\n");
  t.File("unsearchable/sub/deeper/hidden.txt", "1\n");
  t.File("searchonly/ok.txt", "1\n");
  t.File("locked_top/x.txt", "1\n");
  t.File("behind/inner/x.txt", "1\n");
  const struct {
    const char* path;
    mode_t mode;
  } modes[] = {{"unreadable/locked.txt", 0},  {"unlistable/sub", 0311},
               {"unsearchable/sub", 0644},    {"searchonly", 0111},
               {"locked_top", 0},             {"behind", 0644}};
  // Modes change only after all files exist, since a non-root user could not create entries below
  // directories without search permission.
  for (const auto& m : modes) {
    if (::chmod(tree.Path(m.path).c_str(), m.mode) != 0) {
      std::perror(m.path);
      std::abort();
    }
  }
}

}  // namespace zemb::testing
