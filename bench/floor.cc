// zemb_floor: the least work any line counter of a tree must do, as fast as
// the machine allows. It lists every directory and opens, reads and closes
// every regular file, with one thread per core and no counting at all. The
// walk is part of the work (nothing is gathered beforehand), since every
// counter must walk too: workers share one queue of directories to list and
// of large-file chunks; a worker reads each small file of a directory it
// lists itself, and splits a large file into chunks that other workers read
// with pread. Symbolic links are not followed.
//
//   zemb_floor [--threads=N] [--per-thread-fd-table] [--fstat] [--chunk-mib=N]
//              DIR...
//
// --per-thread-fd-table gives each worker its own descriptor table
// (unshare(CLONE_FILES)), so that opens and closes do not contend on the
// lock of one shared table. --fstat takes the status of every file it
// opens (fstat), as a counter must that reports sizes or tells a file
// swapped for a device after the listing. Prints the files and bytes read.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

struct Options {
  int threads = 0;
  bool per_thread_fd_table = false;
  bool fstat_each = false;
  std::int64_t chunk = 8 << 20;
  std::vector<std::string> roots;
};

// A directory to list (length < 0) or a chunk of a file to read.
struct Task {
  std::string path;
  std::int64_t offset = 0;
  std::int64_t length = -1;
};

// A stack of tasks that ends when it is empty and no worker is busy.
class TaskQueue {
 public:
  void Push(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }

  // Blocks until a task is there (true) or all work is done (false).
  bool Pop(Task* task) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !tasks_.empty() || busy_ == 0; });
    if (tasks_.empty()) return false;
    *task = std::move(tasks_.back());
    tasks_.pop_back();
    ++busy_;
    return true;
  }

  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0 && tasks_.empty()) ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Task> tasks_;
  int busy_ = 0;
};

std::atomic<std::uint64_t> total_files{0};
std::atomic<std::uint64_t> total_bytes{0};
std::atomic<int> errors{0};

void Fail(const char* what, std::string_view path) {
  std::fprintf(stderr, "zemb_floor: %s %.*s: %s\n", what,
               static_cast<int>(path.size()), path.data(),
               std::strerror(errno));
  ++errors;
}

class Worker {
 public:
  Worker(TaskQueue& queue, const Options& options)
      : queue_(queue),
        options_(options),
        buffer_(static_cast<char*>(std::aligned_alloc(64, kBufferSize))) {}
  ~Worker() {
    std::free(buffer_);
    total_files += files_;
    total_bytes += bytes_;
  }

  void Run() {
    if (options_.per_thread_fd_table && ::unshare(CLONE_FILES) != 0) {
      Fail("unshare", "");
    }
    Task task;
    while (queue_.Pop(&task)) {
      if (task.length < 0) {
        int fd = ::open(task.path.c_str(), kDirFlags);
        if (fd < 0) Fail("cannot list", task.path);
        List(std::move(task.path), fd);
      } else {
        ReadChunk(task);
      }
      queue_.Done();
    }
  }

 private:
  // Lists |dir|, open as |fd|, and reads its files. Every sub-directory but
  // one goes to the queue; the worker goes on with that one itself, opened
  // relative to its parent, so a long chain of directories costs no long
  // path lookups.
  void List(std::string dir, int fd) {
    while (fd >= 0) {
      DIR* stream = ::fdopendir(fd);
      if (stream == nullptr) {
        Fail("cannot list", dir);
        ::close(fd);
        return;
      }
      std::string next_dir;
      int next_fd = -1;
      while (struct dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
          continue;
        }
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode)   ? DT_DIR
                 : S_ISREG(st.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
        }
        std::string path = dir + "/" + name;
        if (type == DT_REG) {
          ReadFile(fd, name, path);
        } else if (type == DT_DIR && next_fd < 0) {
          next_fd = ::openat(fd, name, kDirFlags);
          if (next_fd < 0) Fail("cannot list", path);
          next_dir = std::move(path);
        } else if (type == DT_DIR) {
          queue_.Push(Task{std::move(path)});
        }
      }
      ::closedir(stream);
      dir = std::move(next_dir);
      fd = next_fd;
    }
  }

  // Reads a file up to its first chunk boundary and hands the rest, if any,
  // to other workers.
  void ReadFile(int dir_fd, const char* name, const std::string& path) {
    int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", path);
    ++files_;
    struct stat st {};
    if (options_.fstat_each && ::fstat(fd, &st) != 0) Fail("cannot stat", path);
    std::int64_t got = Read(fd, 0, options_.chunk, path);
    if (got == options_.chunk) {
      if (!options_.fstat_each && ::fstat(fd, &st) != 0) {
        Fail("cannot stat", path);
      }
      for (std::int64_t at = got; at < st.st_size; at += options_.chunk) {
        queue_.Push(Task{path, at, options_.chunk});
      }
    }
    ::close(fd);
  }

  void ReadChunk(const Task& task) {
    int fd = ::open(task.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", task.path);
    Read(fd, task.offset, task.length, task.path);
    ::close(fd);
  }

  // Reads up to |length| bytes from |offset| on; returns how many it got.
  std::int64_t Read(int fd, std::int64_t offset, std::int64_t length,
                    std::string_view path) {
    std::int64_t done = 0;
    while (done < length) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(length - done, kBufferSize));
      ssize_t n = ::pread(fd, buffer_, want, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Fail("cannot read", path);
        break;
      }
      if (n == 0) break;
      done += n;
    }
    bytes_ += static_cast<std::uint64_t>(done);
    return done;
  }

  TaskQueue& queue_;
  const Options& options_;
  char* buffer_;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
};

int CoreCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--threads=")) {
      options->threads = std::atoi(argv[i] + 10);
    } else if (arg == "--per-thread-fd-table") {
      options->per_thread_fd_table = true;
    } else if (arg == "--fstat") {
      options->fstat_each = true;
    } else if (arg.starts_with("--chunk-mib=")) {
      options->chunk = std::int64_t{std::atoi(argv[i] + 12)} << 20;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      options->roots.emplace_back(arg);
    }
  }
  if (options->threads <= 0) options->threads = CoreCount();
  return !options->roots.empty() && options->chunk > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--threads=N] [--per-thread-fd-table] "
                 "[--fstat] [--chunk-mib=N] DIR...\n",
                 argv[0]);
    return 2;
  }
  TaskQueue queue;
  for (const std::string& root : options.roots) queue.Push(Task{root});
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < options.threads; ++i) {
      threads.emplace_back(
          [&queue, &options] { Worker(queue, options).Run(); });
    }
  }
  std::printf("files %llu bytes %llu threads %d fd-table %s%s\n",
              static_cast<unsigned long long>(total_files.load()),
              static_cast<unsigned long long>(total_bytes.load()),
              options.threads,
              options.per_thread_fd_table ? "per-thread" : "shared",
              options.fstat_each ? " fstat" : "");
  return errors.load() == 0 ? 0 : 1;
}
