// A library preloaded (LD_PRELOAD) into zemb, a test's child or the
// interpreter that runs the module's tests, to make the system calls of a
// walk fail or stall on demand. Everything is set through the environment,
// read once at the first call:
//
//   ZEMB_FAULT="CALL:N:ERRNO[;CALL:N:ERRNO...]"
//       The Nth matching call of CALL (counted from 1 over all threads)
//       fails with ERRNO, a name (EIO, EACCES, ENOMEM, EAGAIN...) or a
//       number; "N+" fails the Nth call and every later one. CALL is one of
//       open, openat, read, pread, fstat, fstatat, stat, getdents64,
//       readdir, fdopendir, opendir, pthread_create.
//   ZEMB_FAULT_PATH=SUBSTRING
//       Only calls whose path contains SUBSTRING are counted: the path
//       argument, the name of an *at call, or what /proc/thread-self/fd
//       says of a descriptor (the calling thread's: a worker may have a
//       descriptor table of its own). pthread_create is always counted.
//       Calls made through syscall(3) (the program's own read, openat and
//       fstat of the files it counts) are counted as those calls.
//   ZEMB_ENDLESS=SUFFIX and ZEMB_ENDLESS_RELEASE=PATH
//       A read of a file whose path ends in SUFFIX gives blanks (no line
//       end, no NUL: text to a binary test), all it
//       was asked for, for as long as neither PATH nor PATH.NAME (NAME the
//       file's own name) exists: a walk over it cannot end before the test
//       lets it. Then reads go on from where the file's offset was.
//
// Calls that match nothing go straight on to the C library.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// What an endless read fills the buffer with.
constexpr int kEndlessByte = ' ';

enum Call {
  kOpen,
  kOpenat,
  kRead,
  kPread,
  kFstat,
  kFstatat,
  kStat,
  kGetdents64,
  kReaddir,
  kFdopendir,
  kOpendir,
  kPthreadCreate,
  kCallCount
};

constexpr const char* kCallNames[kCallCount] = {
    "open",  "openat",   "read",      "pread",   "fstat",   "fstatat",
    "stat",  "getdents64", "readdir", "fdopendir", "opendir", "pthread_create"};

struct ErrnoName {
  const char* name;
  int value;
};
constexpr ErrnoName kErrnoNames[] = {
    {"EIO", EIO},         {"EACCES", EACCES}, {"ENOMEM", ENOMEM},
    {"EAGAIN", EAGAIN},   {"ENOENT", ENOENT}, {"EPERM", EPERM},
    {"ENOTDIR", ENOTDIR}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
    {"ELOOP", ELOOP},     {"EINTR", EINTR},   {"ESTALE", ESTALE}};

constexpr int kMaxRules = 8;

struct Rule {
  Call call = kCallCount;
  long first = 0;          // the first call that fails, from 1
  bool onwards = false;    // and every one after it
  int error = 0;
};

struct Config {
  Rule rules[kMaxRules];
  int rule_count = 0;
  char path_filter[512] = "";
  char endless_suffix[256] = "";
  char endless_release[512] = "";
};

Config config;
std::once_flag configured;
std::atomic<long> counts[kCallCount];

int ParseErrno(const char* text) {
  for (const ErrnoName& e : kErrnoNames) {
    if (strcmp(text, e.name) == 0) return e.value;
  }
  return atoi(text);
}

void CopyEnv(const char* name, char* to, size_t size) {
  const char* value = getenv(name);
  if (value != nullptr) snprintf(to, size, "%s", value);
}

void Configure() {
  CopyEnv("ZEMB_FAULT_PATH", config.path_filter, sizeof config.path_filter);
  CopyEnv("ZEMB_ENDLESS", config.endless_suffix, sizeof config.endless_suffix);
  CopyEnv("ZEMB_ENDLESS_RELEASE", config.endless_release,
          sizeof config.endless_release);
  const char* spec = getenv("ZEMB_FAULT");
  if (spec == nullptr) return;
  char copy[1024];
  snprintf(copy, sizeof copy, "%s", spec);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ";", &save);
       item != nullptr && config.rule_count < kMaxRules;
       item = strtok_r(nullptr, ";", &save)) {
    char* first = strchr(item, ':');
    if (first == nullptr) continue;
    *first++ = '\0';
    char* error = strchr(first, ':');
    if (error == nullptr) continue;
    *error++ = '\0';
    Rule rule;
    for (int c = 0; c < kCallCount; ++c) {
      if (strcmp(item, kCallNames[c]) == 0) rule.call = static_cast<Call>(c);
    }
    if (rule.call == kCallCount) {
      fprintf(stderr, "zemb fault shim: unknown call '%s'\n", item);
      abort();
    }
    rule.first = atol(first);
    rule.onwards = strchr(first, '+') != nullptr;
    rule.error = ParseErrno(error);
    config.rules[config.rule_count++] = rule;
  }
}

const Config& Get() {
  std::call_once(configured, Configure);
  return config;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// What a descriptor names, "" when that cannot be told.
void FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
  static auto real_readlink = Next<ssize_t (*)(const char*, char*, size_t)>("readlink");
  ssize_t n = real_readlink(link, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

bool PathMatches(const char* path) {
  const Config& c = Get();
  if (c.path_filter[0] == '\0') return true;
  return path != nullptr && strstr(path, c.path_filter) != nullptr;
}

bool FdMatches(int fd) {
  const Config& c = Get();
  if (c.path_filter[0] == '\0') return true;
  char path[4096];
  FdPath(fd, path, sizeof path);
  return strstr(path, c.path_filter) != nullptr;
}

// The error |call| must fail with now, 0 for none. Counts the call when a
// rule is set for it and |matches|.
int FaultFor(Call call, bool matches) {
  const Config& c = Get();
  bool ruled = false;
  for (int i = 0; i < c.rule_count; ++i) ruled |= c.rules[i].call == call;
  if (!ruled || !matches) return 0;
  long n = counts[call].fetch_add(1) + 1;
  for (int i = 0; i < c.rule_count; ++i) {
    const Rule& r = c.rules[i];
    if (r.call != call) continue;
    if (n == r.first || (r.onwards && n > r.first)) return r.error;
  }
  return 0;
}

bool Ruled(Call call) {
  const Config& c = Get();
  for (int i = 0; i < c.rule_count; ++i) {
    if (c.rules[i].call == call) return true;
  }
  return false;
}

bool PathFault(Call call, const char* path, int* error) {
  if (!Ruled(call)) return false;
  *error = FaultFor(call, PathMatches(path));
  return *error != 0;
}

bool FdFault(Call call, int fd, int* error) {
  if (!Ruled(call)) return false;
  *error = FaultFor(call, FdMatches(fd));
  return *error != 0;
}

// True while a read of |fd| must give zeros.
bool Endless(int fd) {
  const Config& c = Get();
  if (c.endless_suffix[0] == '\0') return false;
  char path[4096];
  FdPath(fd, path, sizeof path);
  size_t length = strlen(path);
  size_t suffix = strlen(c.endless_suffix);
  if (length < suffix || strcmp(path + length - suffix, c.endless_suffix) != 0) {
    return false;
  }
  struct stat st;
  static auto real_stat = Next<int (*)(const char*, struct stat*)>("stat");
  if (real_stat(c.endless_release, &st) == 0) return false;
  const char* name = strrchr(path, '/');
  char released[4096 + 512];
  snprintf(released, sizeof released, "%s.%s", c.endless_release,
           name == nullptr ? path : name + 1);
  if (real_stat(released, &st) == 0) return false;
  struct timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
  return true;
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

}  // namespace

extern "C" {

#define ZEMB_FAIL(error, value) \
  do {                          \
    errno = (error);            \
    return (value);             \
  } while (0)

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  int error;
  if (PathFault(kOpen, path, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  int error;
  if (PathFault(kOpen, path, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  int error;
  if (PathFault(kOpenat, path, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  int error;
  if (PathFault(kOpenat, path, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(int, const char*, int, ...)>("openat64");
  return real(dir, path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t count) {
  int error;
  if (FdFault(kRead, fd, &error)) ZEMB_FAIL(error, -1);
  if (Endless(fd)) {
    memset(buffer, kEndlessByte, count);
    return static_cast<ssize_t>(count);
  }
  static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  int error;
  if (FdFault(kPread, fd, &error)) ZEMB_FAIL(error, -1);
  if (Endless(fd)) {
    memset(buffer, kEndlessByte, count);
    return static_cast<ssize_t>(count);
  }
  static auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  int error;
  if (FdFault(kPread, fd, &error)) ZEMB_FAIL(error, -1);
  if (Endless(fd)) {
    memset(buffer, kEndlessByte, count);
    return static_cast<ssize_t>(count);
  }
  static auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  return real(fd, buffer, count, offset);
}

int fstat(int fd, struct stat* st) {
  int error;
  if (FdFault(kFstat, fd, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(int, struct stat*)>("fstat");
  return real(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  int error;
  if (FdFault(kFstat, fd, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(int, struct stat64*)>("fstat64");
  return real(fd, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  int error;
  if (PathFault(kFstatat, path, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  int error;
  if (PathFault(kFstatat, path, &error)) ZEMB_FAIL(error, -1);
  static auto real =
      Next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return real(dir, path, st, flags);
}

int stat(const char* path, struct stat* st) {
  int error;
  if (PathFault(kStat, path, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(const char*, struct stat*)>("stat");
  return real(path, st);
}

int stat64(const char* path, struct stat64* st) {
  int error;
  if (PathFault(kStat, path, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<int (*)(const char*, struct stat64*)>("stat64");
  return real(path, st);
}

ssize_t getdents64(int fd, void* buffer, size_t count) {
  int error;
  if (FdFault(kGetdents64, fd, &error)) ZEMB_FAIL(error, -1);
  static auto real = Next<ssize_t (*)(int, void*, size_t)>("getdents64");
  return real(fd, buffer, count);
}

struct dirent* readdir(DIR* dir) {
  int error;
  if (FdFault(kReaddir, dirfd(dir), &error)) ZEMB_FAIL(error, nullptr);
  static auto real = Next<struct dirent* (*)(DIR*)>("readdir");
  return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
  int error;
  if (FdFault(kReaddir, dirfd(dir), &error)) ZEMB_FAIL(error, nullptr);
  static auto real = Next<struct dirent64* (*)(DIR*)>("readdir64");
  return real(dir);
}

DIR* fdopendir(int fd) {
  int error;
  if (FdFault(kFdopendir, fd, &error)) ZEMB_FAIL(error, nullptr);
  static auto real = Next<DIR* (*)(int)>("fdopendir");
  return real(fd);
}

DIR* opendir(const char* path) {
  int error;
  if (PathFault(kOpendir, path, &error)) ZEMB_FAIL(error, nullptr);
  static auto real = Next<DIR* (*)(const char*)>("opendir");
  return real(path);
}

// The program makes the calls it makes for every file it counts straight
// to the kernel, through syscall(3): the same rules apply to those. Every
// other number goes on untouched (six arguments are passed on whatever the
// call takes, as the C library's own wrapper reads them).
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  int error;
  switch (number) {
    case SYS_read:
      if (FdFault(kRead, static_cast<int>(a[0]), &error)) ZEMB_FAIL(error, -1);
      if (Endless(static_cast<int>(a[0]))) {
        memset(reinterpret_cast<void*>(a[1]), kEndlessByte,
               static_cast<size_t>(a[2]));
        return a[2];
      }
      break;
    case SYS_openat:
      if (PathFault(kOpenat, reinterpret_cast<const char*>(a[1]), &error)) {
        ZEMB_FAIL(error, -1);
      }
      break;
#ifdef SYS_fstat
    case SYS_fstat:
      if (FdFault(kFstat, static_cast<int>(a[0]), &error)) ZEMB_FAIL(error, -1);
      break;
#endif
    default:
      break;
  }
  // No function-local static: its guard may wait through syscall(3) itself.
  using Syscall = long (*)(long, ...);
  static std::atomic<Syscall> next{nullptr};
  Syscall real = next.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = Next<Syscall>("syscall");
    next.store(real, std::memory_order_release);
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start)(void*), void* arg) {
  if (int error = FaultFor(kPthreadCreate, true); error != 0) return error;
  static auto real = Next<int (*)(pthread_t*, const pthread_attr_t*,
                                  void* (*)(void*), void*)>("pthread_create");
  return real(thread, attr, start, arg);
}

}  // extern "C"
