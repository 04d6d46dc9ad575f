/*
 * Supplies the tools of the torture tests: directory trees of great depth, recorded walks, child
 * processes with or without privileges, and an in-memory file system with links. RecordWalk runs a
 * Walker with a RecordingObserver and turns the outcome into a WalkRecord, which Serialize and
 * Deserialize can carry as the single string that RunInChild passes back. RunInChild and RunZemb
 * both fork and share DropPrivileges and its exit code. Many failures of the setup itself end in
 * Die, which stops the whole process.
 */
#include "tests/torture/torture_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <regex>

#include "core/extension_key.h"
#include "tests/support/shared_copy.h"

namespace zemb::testing {
namespace {

constexpr uid_t kNobody = 65534;
// RunInChild goes by this code alone. DropFailed also wants the text below, since the program
// itself could exit with the same number.
constexpr int kDropFailedExit = 77;
constexpr char kDropFailedText[] = "zemb-torture: cannot drop privileges: ";

// Prints the current errno, so it has to be called right after the call that failed.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "torture support: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::abort();
}

// Each character is read only after the one before it proved to be a dot, so a short name is not
// read past its end. A name such as ..dots gives false at its third character.
bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Becomes the unprivileged user when running as root. Empty on success,
// the reason otherwise.
std::string DropPrivileges() {
  // Without root there is nothing to drop, and the caller goes on as the current user.
  if (::geteuid() != 0) return {};
  // Groups go first, then the group id, then the user id: after setuid the process no longer has
  // the right to change the other two.
  if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setgid(kNobody) != 0) return std::string("setgid: ") + std::strerror(errno);
  if (::setuid(kNobody) != 0) return std::string("setuid: ") + std::strerror(errno);
  // Called by root, setuid replaces the real, effective and saved ids, so getting 0 back has to
  // fail. If it succeeds, the drop did not hold and is reported as a failure.
  if (::setuid(0) == 0) return "uid 0 could be taken back";
  return {};
}

// One write may take only part of the text, hence the loop. An interrupted call is repeated;
// another error ends it with the rest unwritten.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// On a pipe the end comes only once every copy of the writing end is closed. After an error other
// than EINTR the result is what had arrived by then.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Works without recursion and with one name per call, so neither the stack nor PATH_MAX limits the
// depth. Each turn scans the current directory, unlinks what is not a directory and enters one
// sub-directory; when none is left it steps up and removes the one it came from. For root/a/b it
// enters a, then b, removes b from a, a from root, and at last root.
void RemoveTreeAnyDepth(const std::string& root) {
  ::chmod(root.c_str(), 0700);
  // A root that is a symbolic link or a plain file does not open with these flags and is unlinked
  // instead, so a link's target is not emptied.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(root.c_str());
    return;
  }
  // The names from |root| down to the directory |fd| is open on, and per
  // level the sub-directories that could not be removed.
  std::vector<std::string> names;
  // Holds one set more than |names| has entries, as the first belongs to |root|. Both grow and
  // shrink together.
  std::vector<std::set<std::string>> stuck(1);
  for (;;) {
    std::string sub;
    // A second descriptor for the scan, because closedir closes the one it was given while |fd| is
    // still needed. A fresh open also starts at the first entry again.
    int scan = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* dir = scan >= 0 ? ::fdopendir(scan) : nullptr) {
      while (dirent* entry = ::readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name)) continue;
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          ::unlinkat(fd, entry->d_name, 0);
        } else if (sub.empty() && !stuck.back().count(entry->d_name)) {
          // One sub-directory is chosen per scan; the others wait for a later scan of this level.
          sub = entry->d_name;
        }
      }
      ::closedir(dir);
    } else if (scan >= 0) {
      ::close(scan);
    }
    // The mode is set before opening, since a directory without read or search permission could be
    // neither listed nor emptied.
    if (!sub.empty()) {
      ::fchmodat(fd, sub.c_str(), 0700, 0);
      int child = ::openat(fd, sub.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // Without this note the next scan would pick the same name again and the loop would not
        // end.
        stuck.back().insert(sub);
        continue;
      }
      ::close(fd);
      fd = child;
      names.push_back(sub);
      stuck.emplace_back();
      continue;
    }
    if (names.empty()) {
      ::close(fd);
      ::rmdir(root.c_str());
      return;
    }
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (parent < 0) return;  // cannot happen below a directory we created
    // Dropped before the removal below, so that back() is the parent's set, where a directory that
    // will not go has to be noted.
    stuck.pop_back();
    if (::unlinkat(parent, names.back().c_str(), AT_REMOVEDIR) != 0) {
      stuck.back().insert(names.back());
    }
    names.pop_back();
    fd = parent;
  }
}

TortureTree::TortureTree() {
  // Read and search permission for everyone, so that the user DropPrivileges changes to can enter
  // the tree.
  if (::chmod(tree_.root().c_str(), 0755) != 0) Die("chmod " + tree_.root());
}

TortureTree::~TortureTree() {
  // Emptied here, before ScopedTempTree's own removal, which works on
  // whole paths and cannot reach below PATH_MAX.
  RemoveTreeAnyDepth(tree_.root());
}

// Takes a name relative to an open directory, so it also works where the whole path would exceed
// PATH_MAX. A file already there is emptied first.
void WriteFileAt(int dir_fd, const std::string& name, std::string_view content) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("create " + name);
  WriteAll(fd, content);
  ::close(fd);
}

// With name a and depth 3 this makes a, a/a and a/a/a below |parent| and calls back with levels 1,
// 2 and 3. The callback only borrows the descriptor: it is closed here once the next level is open
// or the chain ends. A depth of 0 makes nothing.
void MakeChain(const std::string& parent, const std::string& name, int depth,
               const std::function<void(int dir_fd, int level)>& at_each_level) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Die("open " + parent);
  for (int level = 1; level <= depth; ++level) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) Die("mkdirat " + name);
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) Die("openat " + name);
    ::close(fd);
    fd = child;
    if (at_each_level) at_each_level(fd, level);
  }
  ::close(fd);
}

std::vector<std::string> WalkRecord::SortedEvents() const {
  std::vector<std::string> sorted = events;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Sums files, lines and bytes per extension key, from the file events alone.
std::map<std::string, std::vector<std::int64_t>> WalkRecord::Tally() const {
  std::map<std::string, std::vector<std::int64_t>> tally;
  for (const std::string& event : events) {
    if (event.rfind("file ", 0) != 0) continue;
    // Parsed from the right, as the path may contain blanks. In "file a b.c 3 10" b is 12 and l is
    // 10, so the path is the five characters from 5, a b.c, and the row grows by 1, 3 and 10.
    const std::size_t b = event.rfind(' ');
    const std::size_t l = event.rfind(' ', b - 1);
    const std::string path = event.substr(5, l - 5);
    std::vector<std::int64_t>& row = tally[std::string(ExtensionKey(path))];
    // Gives a new row three zeros and leaves an existing one as it is.
    row.resize(3);
    row[0] += 1;
    row[1] += std::stoll(event.substr(l + 1, b - l - 1));
    row[2] += std::stoll(event.substr(b + 1));
  }
  return tally;
}

// The parts are the status, the total or none, then the events. NUL separates them because a path
// cannot contain it, while blanks and newlines can occur.
std::string WalkRecord::Serialize() const {
  std::string out = status;
  out.push_back('\0');
  out += total ? std::to_string(*total) : "none";
  for (const std::string& event : events) {
    out.push_back('\0');
    out += event;
  }
  return out;
}

WalkRecord WalkRecord::Deserialize(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = text.find('\0', start);
    // For the last part nul is npos, and the length that results is cut to what remains. Even
    // empty text yields one part, so parts[0] below exists.
    parts.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  WalkRecord record;
  record.status = parts[0];
  if (parts.size() > 1 && parts[1] != "none") record.total = std::stoll(parts[1]);
  for (std::size_t i = 2; i < parts.size(); ++i) record.events.push_back(parts[i]);
  return record;
}

Status RecordingObserver::OnFile(std::string_view path, std::int64_t lines,
                                 std::int64_t bytes) {
  // Counted before the comparison, so the file that fails leaves no event behind.
  if (++files_ == fail_at_file) return Status::IOErrorNoPath(ENOSPC);
  events.push_back("file " + std::string(path) + " " + std::to_string(lines) +
                   " " + std::to_string(bytes));
  return Status();
}

Status RecordingObserver::OnMissingDirectory(std::string_view path) {
  events.push_back("missing " + std::string(path));
  return Status();
}

bool RecordingObserver::InterruptRequested() {
  // With 0 or less it never interrupts and does not count the polls. Once the threshold is
  // reached, later polls answer true as well.
  return interrupt_after > 0 && ++polls_ >= interrupt_after;
}

WalkOptions WalkOptionsFor(int threads) {
  WalkOptions options;
  options.threads = threads;
  return options;
}

WalkRecord RecordWalk(FileSystem& fs, const std::string& path,
                      const WalkOptions& options, bool item) {
  RecordingObserver observer;
  Walker walker(fs, observer, options);
  std::optional<std::int64_t> total;
  Status s = item ? walker.CountItem(path, &total)
                  : walker.CountDirectory(path, &total);
  WalkRecord record;
  // Taken only after the count has returned, when the walker is done reporting. The status is kept
  // as text, which can be compared and serialized.
  record.events = std::move(observer.events);
  record.status = s.ToString();
  record.total = total;
  return record;
}

WalkRecord RecordWalk(FileSystem& fs, const std::string& path, int threads,
                      bool item) {
  return RecordWalk(fs, path, WalkOptionsFor(threads), item);
}

// Only the string that |body| returns comes back; other changes it makes to memory stay in the
// child. On failure the result is empty and |why| holds the reason.
std::optional<std::string> RunInChild(const std::function<std::string()>& body,
                                      bool unprivileged, std::string* why) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (unprivileged) {
      std::string failure = DropPrivileges();
      if (!failure.empty()) {
        // The reason travels through the same pipe as a result would; the exit code tells the
        // parent which of the two it has read.
        WriteAll(pipe_fds[1], failure);
        ::_exit(kDropFailedExit);
      }
    }
    // Leaving through _exit skips the exit handlers and stdio buffers copied from the parent,
    // which would otherwise run or be written a second time.
    WriteAll(pipe_fds[1], body());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Read before waiting: a child with more output than the pipe holds blocks until someone reads,
  // and would never exit. The parent's writing end is closed above, or the end would not come.
  std::string out = ReadAll(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kDropFailedExit) {
    *why = "cannot run as uid " + std::to_string(kNobody) + ": " + out;
  } else if (WIFSIGNALED(status)) {
    *why = "the child died of signal " + std::to_string(WTERMSIG(status));
  } else {
    *why = "the child exited with " + std::to_string(WEXITSTATUS(status));
  }
  return std::nullopt;
}

bool ReachableUnprivileged(const std::string& path, std::string* why) {
  std::optional<std::string> answer = RunInChild(
      [&] {
        // access() judges by the real user id, which the child's setuid has changed too.
        return ::access(path.c_str(), R_OK | X_OK) == 0
                   ? std::string("yes")
                   : path + ": " + std::strerror(errno);
      },
      /*unprivileged=*/true, why);
  // RunInChild has already filled in |why|.
  if (!answer) return false;
  if (*answer != "yes") {
    *why = "the unprivileged user cannot reach the tree: " + *answer;
    return false;
  }
  return true;
}

// Input and outputs are files in |scratch|, so no pipe can fill up while the program runs. Each
// run truncates them, so runs at the same time need different scratch directories.
ZembRun RunZemb(const std::string& scratch, const std::string& input,
                const std::string& cwd, bool unprivileged) {
  const std::string in_path = scratch + "/in";
  const std::string out_path = scratch + "/out";
  const std::string err_path = scratch + "/err";
  {
    int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + in_path);
    WriteAll(fd, input);
    ::close(fd);
  }
  // Opened before the fork: the child inherits the descriptors and needs no access to |scratch|
  // after dropping its privileges.
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) Die("open the zemb run's files");
  // The user it drops to may not reach the build (a clone below /root).
  const std::string program = unprivileged ? SharedCopy(ZEMB_BINARY) : ZEMB_BINARY;
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (unprivileged) {
      std::string failure = DropPrivileges();
      if (!failure.empty()) {
        WriteAll(err, kDropFailedText + failure + "\n");
        ::_exit(kDropFailedExit);
      }
    }
    // dup2 clears close-on-exec on the copies.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    // Comes after the drop, so the unprivileged user must be able to enter |cwd|. Status 126 means
    // this preparation failed, 127 that the program could not be executed.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ZembRun run;
  // A death by signal is given as shells give it: SIGKILL, 9, becomes 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFileOrEmpty(out_path);
  run.err = ReadFileOrEmpty(err_path);
  return run;
}

bool DropFailed(const ZembRun& run) {
  return run.exit_code == kDropFailedExit &&
         run.err.rfind(kDropFailedText, 0) == 0;
}

std::string MaskTimes(const std::string& text) {
  // The class also admits a sign and an exponent, so 1.5e-05 is masked whole.
  static const std::regex time_line("Time consumed -?[0-9.e+-]+ seconds");
  return std::regex_replace(text, time_line, "Time consumed X seconds");
}

// LinkingFakeFileSystem.

namespace {

// Expects an absolute path: /a/b gives /a and /a gives /. The root is its own parent, so .. cannot
// leave it.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The root already ends in a slash; without the special case its children would get two and not be
// found in the map.
std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Refers to the node's content without copying it, so the node must stay alive and unchanged while
// the file is open.
class StringFile final : public ReadableFile {
 public:
  StringFile(const std::string& content, std::uint64_t inode)
      : content_(content), inode_(inode) {}
  Status Read(char* buffer, std::size_t capacity, std::size_t* got) override {
    Status s = ReadAt(buffer, capacity, static_cast<std::int64_t>(offset_), got);
    offset_ += *got;
    return s;
  }
  Status ReadAt(char* buffer, std::size_t capacity, std::int64_t offset,
                std::size_t* got) override {
    // An offset beyond the content is moved to its end, which gives zero bytes. Five bytes read
    // with a capacity of 4 arrive as 4, 1 and then 0.
    const std::size_t at = std::min(static_cast<std::size_t>(offset), content_.size());
    *got = std::min(capacity, content_.size() - at);
    std::memcpy(buffer, content_.data() + at, *got);
    return Status();
  }
  // Gives the same device and inode as the file system's Stat does for this node, so both identify
  // one file.
  Status Stat(FileStatus* status) override {
    status->type = FileType::kRegular;
    status->device = 1;
    status->inode = inode_;
    status->size = static_cast<std::int64_t>(content_.size());
    return Status();
  }

 private:
  const std::string& content_;
  const std::uint64_t inode_;
  std::size_t offset_ = 0;
};

}  // namespace

LinkingFakeFileSystem::LinkingFakeFileSystem() {
  // The root has no parent to be listed in, so it is entered directly and not through Add.
  Node& root = nodes_["/"];
  root.type = FileType::kDirectory;
  root.inode = next_inode_++;
}

// Parents come first: at() throws for a parent not yet added. The parent is looked up by its
// literal path, without following links, and a path added twice would be listed twice.
LinkingFakeFileSystem::Node& LinkingFakeFileSystem::Add(const std::string& path) {
  nodes_.at(ParentOf(path)).children.push_back(path.substr(path.rfind('/') + 1));
  Node& node = nodes_[path];
  node.inode = next_inode_++;
  return node;
}

void LinkingFakeFileSystem::AddDir(const std::string& path) {
  Add(path).type = FileType::kDirectory;
}

void LinkingFakeFileSystem::AddFile(const std::string& path, std::string content) {
  Node& node = Add(path);
  node.type = FileType::kRegular;
  node.content = std::move(content);
}

// A non-empty target is what makes a node a link. It is not checked here, so it may lead nowhere
// or back to itself.
void LinkingFakeFileSystem::AddLink(const std::string& path,
                                    const std::string& target) {
  Add(path).target = target;
}

// Follows links everywhere, the last component included, by keeping a queue of components still to
// visit. With l a link to d, /l/f queues l and f, replaces l by d and ends at /d/f. A failure
// returns null with ENOENT, ENOTDIR or ELOOP in |error|.
const LinkingFakeFileSystem::Node* LinkingFakeFileSystem::Resolve(
    const std::string& path, int* error) const {
  if (path.empty() || path[0] != '/') {
    *error = ENOENT;
    return nullptr;
  }
  std::deque<std::string> rest;
  auto push_front_components = [&rest](const std::string& p) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t slash = p.find('/', start);
      if (slash == std::string::npos) slash = p.size();
      // Empty components are left out, so doubled and trailing slashes have no effect.
      if (slash > start) parts.push_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  };
  push_front_components(path);
  std::string at = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    // Tested before the dot entries too, so a file followed by /. or /.. gives ENOTDIR.
    if (nodes_.at(at).type != FileType::kDirectory) {
      *error = ENOTDIR;
      return nullptr;
    }
    if (name == ".") continue;
    if (name == "..") {
      // |at| has its links already resolved, so .. leads to the parent of a link's target, not of
      // the link.
      at = ParentOf(at);
      continue;
    }
    const std::string next = Child(at, name);
    auto it = nodes_.find(next);
    if (it == nodes_.end()) {
      *error = ENOENT;
      return nullptr;
    }
    if (!it->second.target.empty()) {
      // Ends cycles: the 41st link met in one lookup gives ELOOP.
      if (++links > 40) {
        *error = ELOOP;
        return nullptr;
      }
      // A relative target continues from |at|, still the directory that holds the link.
      if (it->second.target[0] == '/') at = "/";
      push_front_components(it->second.target);
      continue;
    }
    at = next;
  }
  return &nodes_.at(at);
}

FileStatus LinkingFakeFileSystem::Stat(const std::string& path) {
  // Stays at its defaults when the path does not resolve, as Stat has no way to return an error.
  FileStatus status;
  int error = 0;
  if (const Node* node = Resolve(path, &error)) {
    status.type = node->type;
    status.device = 1;
    status.inode = node->inode;
    status.size = static_cast<std::int64_t>(node->content.size());
  }
  return status;
}

Status LinkingFakeFileSystem::ListDirectory(const std::string& path,
                                            std::vector<std::string>* names) {
  // Cleared first, so a failed listing leaves no old names behind.
  names->clear();
  int error = 0;
  const Node* node = Resolve(path, &error);
  if (node == nullptr) return Status::OSError(error, path);
  if (node->type != FileType::kDirectory) return Status::OSError(ENOTDIR, path);
  *names = node->children;
  return Status();
}

Status LinkingFakeFileSystem::OpenForRead(const std::string& path,
                                          std::unique_ptr<ReadableFile>* file) {
  int error = 0;
  const Node* node = Resolve(path, &error);
  if (node == nullptr) return Status::IOError(error, path);
  // Whatever resolves to something other than a regular file gets EISDIR.
  if (node->type != FileType::kRegular) return Status::IOError(EISDIR, path);
  *file = std::make_unique<StringFile>(node->content, node->inode);
  return Status();
}

}  // namespace zemb::testing
