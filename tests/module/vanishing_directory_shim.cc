// Preloaded into the interpreter by the tests, this makes every directory
// whose name begins with "vanishing" fail to open with ENOENT, as one
// removed between its status and its listing would, while its status still
// shows a directory. Only opens that ask for a directory are affected.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

#include <cerrno>

namespace {

bool Vanishing(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  return strncmp(name, "vanishing", 9) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path,
                                                           int flags, ...) {
  using OpenFunction = int (*)(const char*, int, ...);
  static OpenFunction next =
      reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_DIRECTORY) && Vanishing(path)) {
    errno = ENOENT;
    return -1;
  }
  return next(path, flags, mode);
}

// Directories below another are opened relative to it.
extern "C" __attribute__((visibility("default"))) int openat(int dir,
                                                             const char* path,
                                                             int flags, ...) {
  using OpenAtFunction = int (*)(int, const char*, int, ...);
  static OpenAtFunction next =
      reinterpret_cast<OpenAtFunction>(dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_DIRECTORY) && Vanishing(path)) {
    errno = ENOENT;
    return -1;
  }
  return next(dir, path, flags, mode);
}
