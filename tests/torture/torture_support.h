// Helpers of the torture tests: trees too deep for path-based removal,
// descriptor snapshots, a walk that records everything, children that run
// as an unprivileged user, and the zemb program run in a child.

#ifndef ZEMB_TESTS_TORTURE_TORTURE_SUPPORT_H_
#define ZEMB_TESTS_TORTURE_TORTURE_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/walker.h"
#include "system/file_system.h"
#include "tests/support/temp_tree.h"

namespace zemb::testing {

// Removes everything below |root| and |root| itself, at any depth: it
// works from descriptors (openat, unlinkat), never from whole paths, so
// a chain deeper than PATH_MAX goes too. Gives back search and read
// permission on the way down. Symbolic links are removed, not followed.
void RemoveTreeAnyDepth(const std::string& root);

// A ScopedTempTree whose root is open to every user (0755 instead of
// mkdtemp's 0700) and that is removed with RemoveTreeAnyDepth.
class TortureTree final {
 public:
  TortureTree();
  ~TortureTree();
  TortureTree(const TortureTree&) = delete;
  TortureTree& operator=(const TortureTree&) = delete;

  const ScopedTempTree& tree() const { return tree_; }
  const std::string& root() const { return tree_.root(); }
  std::string Path(std::string_view relative) const { return tree_.Path(relative); }

 private:
  ScopedTempTree tree_;
};

// Builds |depth| nested directories named |name| below |parent| (which
// exists), through descriptors. |at_each_level| is called with the
// descriptor of every level from 1 to |depth|, to put entries there.
void MakeChain(const std::string& parent, const std::string& name, int depth,
               const std::function<void(int dir_fd, int level)>& at_each_level);

// Writes |content| into a new file |name| of the directory |dir_fd|.
void WriteFileAt(int dir_fd, const std::string& name, std::string_view content);


// What a walk did: each event ("file <path> <lines> <bytes>", "missing
// <path>") in the order the observer saw it, the outcome and the total.
struct WalkRecord {
  std::vector<std::string> events;
  std::string status;  // Status::ToString(): "OK" or the failure's line
  std::optional<std::int64_t> total;

  // The events sorted: for trees whose listing order the test cannot fix.
  std::vector<std::string> SortedEvents() const;
  // Files, lines and bytes per extension key of the file events.
  std::map<std::string, std::vector<std::int64_t>> Tally() const;
  // One text holding everything, for children to hand back.
  std::string Serialize() const;
  static WalkRecord Deserialize(std::string_view text);
};

// Records the walk's events; fails OnFile with |fail_status| at the
// |fail_at_file|-th file (1-based) and asks to stop after |interrupt_after|
// polls, when those are set.
class RecordingObserver final : public WalkObserver {
 public:
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override;
  Status OnMissingDirectory(std::string_view path) override;
  bool InterruptRequested() override;

  std::vector<std::string> events;
  int fail_at_file = 0;
  long interrupt_after = 0;

 private:
  int files_ = 0;
  long polls_ = 0;
};

WalkOptions WalkOptionsFor(int threads);

// CountDirectory (or CountItem with |item|) of |path| with |options|.
WalkRecord RecordWalk(FileSystem& fs, const std::string& path,
                      const WalkOptions& options, bool item = false);
WalkRecord RecordWalk(FileSystem& fs, const std::string& path, int threads,
                      bool item = false);

// Runs |body| in a forked child and returns what it returned. With
// |unprivileged|, the child first becomes uid and gid 65534 with no
// supplementary groups when it runs as root (a non-root process is
// unprivileged already). No value, and *why set, when the child could not
// drop its privileges or died.
std::optional<std::string> RunInChild(const std::function<std::string()>& body,
                                      bool unprivileged, std::string* why);

// Whether |path| can be listed and searched by the unprivileged child;
// *why says what is in the way.
bool ReachableUnprivileged(const std::string& path, std::string* why);

struct ZembRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // 128 + the signal when one ended it
};

// Runs the zemb program in |cwd| with |input| as standard input, as the
// unprivileged user when |unprivileged|. Standard output and error go to
// files under |scratch|, a directory of the test's tree.
ZembRun RunZemb(const std::string& scratch, const std::string& input,
                const std::string& cwd, bool unprivileged = false);

// True when the child of RunZemb could not become the unprivileged user.
bool DropFailed(const ZembRun& run);

// "Time consumed 0.01 seconds" with the number as X.
std::string MaskTimes(const std::string& text);

// A FileSystem over an in-memory tree that resolves symbolic links the
// way the kernel does, component by component from "/" (relative link
// targets from the link's directory, at most 40 links per resolution).
// Absolute paths only. Thread-safe once built.
class LinkingFakeFileSystem final : public FileSystem {
 public:
  LinkingFakeFileSystem();
  void AddDir(const std::string& path);
  void AddFile(const std::string& path, std::string content);
  void AddLink(const std::string& path, const std::string& target);

  FileStatus Stat(const std::string& path) override;
  Status ListDirectory(const std::string& path,
                       std::vector<std::string>* names) override;
  Status OpenForRead(const std::string& path,
                     std::unique_ptr<ReadableFile>* file) override;

 private:
  struct Node {
    FileType type = FileType::kMissing;  // kMissing: a symbolic link
    std::string content;
    std::string target;
    std::vector<std::string> children;
    std::uint64_t inode = 0;
  };
  // The node |path| leads to with every link followed; nullptr with
  // *error set (ENOENT, ENOTDIR, ELOOP) when it leads nowhere.
  const Node* Resolve(const std::string& path, int* error) const;
  Node& Add(const std::string& path);

  std::map<std::string, Node> nodes_;  // by path without links
  std::uint64_t next_inode_ = 2;
};

}  // namespace zemb::testing

#endif  // ZEMB_TESTS_TORTURE_TORTURE_SUPPORT_H_
