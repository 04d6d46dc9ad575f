// The system calls made for every file of a walk (open, read, status,
// close), made straight to the kernel.
//
// The C library's read, openat and close are cancellation points: in a
// process with threads each call turns asynchronous cancellation on and
// off around the system call. The walk never cancels a thread, so that is
// pure cost, paid for every file. Its fstat goes to fstatat with an empty
// path, which the kernel copies in and looks up on every call; the plain
// fstat system call takes the descriptor alone. On a walk of many small
// files these add up to a few per cent of the time.
//
// The calls go through syscall(3), so a preloaded library that wraps it
// (the tests' fault shim) still sees them.

#ifndef ZEMB_SYSTEM_DIRECT_CALLS_H_
#define ZEMB_SYSTEM_DIRECT_CALLS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zemb {

inline ssize_t DirectRead(int fd, void* buffer, size_t count) {
#if defined(__linux__) && defined(SYS_read)
  return ::syscall(SYS_read, fd, buffer, count);
#else
  return ::read(fd, buffer, count);
#endif
}

// For opening only (no O_CREAT: no mode).
inline int DirectOpenAt(int dir, const char* name, int flags) {
#if defined(__linux__) && defined(SYS_openat)
  return static_cast<int>(::syscall(SYS_openat, dir, name, flags, 0));
#else
  return ::openat(dir, name, flags);
#endif
}

inline int DirectClose(int fd) {
#if defined(__linux__) && defined(SYS_close)
  return static_cast<int>(::syscall(SYS_close, fd));
#else
  return ::close(fd);
#endif
}

// The C library's struct stat is the kernel's on x86-64 only.
inline int DirectFstat(int fd, struct stat* st) {
#if defined(__linux__) && defined(__x86_64__) && defined(SYS_fstat)
  return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
  return ::fstat(fd, st);
#endif
}

}  // namespace zemb

#endif  // ZEMB_SYSTEM_DIRECT_CALLS_H_
