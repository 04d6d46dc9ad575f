/*
 * Wraps Linux and pthread calls so that callers can run work on several threads without seeing
 * system headers. A caller sizes its pool from the processor count and the room left under the
 * address-space limit, starts threads, and joins each through the handle it was given. Threads
 * meanwhile wait on and wake each other through an atomic word, or take a BriefMutex for short
 * sections. Failures come back as return values or fallbacks.
 */
#include "system/threads.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace zemb {

// The header reserves 40 bytes aligned to 8 for the mutex; a platform needing more fails to
// compile here instead of writing past storage_.
static_assert(sizeof(pthread_mutex_t) <= 40 && alignof(pthread_mutex_t) <= 8);

BriefMutex::BriefMutex() {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  // glibc's adaptive kind spins (a bounded number of times, learnt from
  // recent waits) before it sleeps on the futex.
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_),
                       &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

BriefMutex::~BriefMutex() {
  ::pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_));
}

void BriefMutex::lock() {
  ::pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

void BriefMutex::unlock() {
  ::pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

int AvailableProcessors() {
  cpu_set_t set;
  // The affinity mask respects limits such as taskset. The call fails where the kernel's mask is
  // larger than cpu_set_t, and the online count then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::int64_t MonotonicNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool StartThread(void* (*run)(void*), void* argument, std::size_t stack_bytes,
                 ThreadHandle* handle) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setstacksize(&attr, stack_bytes);
  // A thread starts with the signal mask of the thread that starts it.
  sigset_t all;
  sigset_t old;
  // Blocking before pthread_create leaves no moment when the new thread could take a signal; one
  // arriving meanwhile stays pending until the caller's mask is restored.
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attr, run, argument) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (started) handle->id = thread;
  return started;
}

void JoinThread(ThreadHandle handle) {
  ::pthread_join(static_cast<pthread_t>(handle.id), nullptr);
}

bool UsePrivateDescriptorTable() {
  // Must come before close_range, which would otherwise close the descriptors of the whole
  // process, 0 to 2 included.
  if (::unshare(CLONE_FILES) != 0) return false;
  // The copies would keep the process's pipes and sockets open after it
  // closes them; the thread needs none of them.
  ::close_range(0, ~0U, 0);
  return true;
}

void WaitOnWord(std::atomic<int>& word, int expected,
                std::int64_t timeout_nanoseconds) {
  struct timespec timeout;
  struct timespec* limit = nullptr;
  // 1500000000 becomes 1 s and 500000000 ns. The kernel rechecks the word against expected before
  // sleeping, so change the word before waking, or a waiter can miss it.
  if (timeout_nanoseconds > 0) {
    timeout.tv_sec = static_cast<time_t>(timeout_nanoseconds / 1000000000);
    timeout.tv_nsec = static_cast<long>(timeout_nanoseconds % 1000000000);
    limit = &timeout;
  }
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE,
            expected, limit, nullptr, 0);
}

void WakeAllOnWord(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE,
            INT_MAX, nullptr, nullptr, 0);
}

int ThreadsTheAddressSpaceAllows(int wanted, std::size_t per_thread,
                                 std::size_t reserve) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return wanted;
  }
  // The first field of statm: the pages the process maps now.
  unsigned long long pages = 0;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
    pages = pages * 10 + static_cast<unsigned long long>(*c - '0');
  }
  const unsigned long long mapped =
      pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  // Compared before subtracting, since the unsigned difference would wrap to a huge room.
  if (limit.rlim_cur <= mapped + reserve) return 0;
  const unsigned long long room = limit.rlim_cur - mapped - reserve;
  // With 700 MiB of room and 64 MiB per thread, 10 fit. per_thread must not be 0.
  return static_cast<int>(std::min<unsigned long long>(
      static_cast<unsigned long long>(wanted), room / per_thread));
}

}  // namespace zemb
