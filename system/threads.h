// Threads: the operating-system services a walk on several threads needs.
//
// The processors, a coarse clock, starting and joining threads, a thread's
// own descriptor table, parking on a word (a futex), and how many more
// threads the address-space limit leaves room for. The POSIX (Linux)
// implementation is threads.cc; none of these throws.

#ifndef ZEMB_SYSTEM_THREADS_H_
#define ZEMB_SYSTEM_THREADS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zemb {

// The number of processors this process may run on (at least 1).
int AvailableProcessors();

// The coarse monotonic clock, in nanoseconds: cheap enough to read once
// an entry.
std::int64_t MonotonicNanoseconds();

// A started thread, to be joined with JoinThread.
struct ThreadHandle {
  unsigned long id = 0;  // pthread_t
};

// Starts |run|(|argument|) on a new thread with a stack of |stack_bytes|,
// with every signal blocked on it (a signal meant for the caller, a SIGINT
// that ends a wait for input, must never land on it). False when the
// thread could not be started (EAGAIN under a thread limit, ENOMEM under
// an address-space limit): nothing was started then.
bool StartThread(void* (*run)(void*), void* argument, std::size_t stack_bytes,
                 ThreadHandle* handle);
void JoinThread(ThreadHandle handle);

// Gives the calling thread a descriptor table of its own holding none of
// the process's descriptors, so that its opens and closes do not contend
// with other threads' on one table lock. False (and the shared table kept)
// where the kernel refuses.
bool UsePrivateDescriptorTable();

// Blocks while |word| holds |expected|, until WakeAll(|word|) or for at most
// |timeout_nanoseconds| (<= 0: no limit); may return early for no reason.
void WaitOnWord(std::atomic<int>& word, int expected,
                std::int64_t timeout_nanoseconds);
void WakeAllOnWord(std::atomic<int>& word);

// A mutex for critical sections of a few comparisons that many threads
// take at once: a thread that finds it held spins a little while (the
// holder is about to let go) before it sleeps, so a short wait costs no
// trip through the scheduler and no wake-up call by the holder. For
// std::lock_guard and std::unique_lock; not for a condition variable.
class BriefMutex {
 public:
  BriefMutex();
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;
  ~BriefMutex();
  void lock();
  void unlock();

 private:
  // pthread_mutex_t, kept opaque so that this header needs no system one.
  alignas(8) unsigned char storage_[40];
};

// How many of |wanted| more threads, each mapping |per_thread| bytes, fit
// under the address-space limit (ulimit -v) with |reserve| bytes left for
// the calling thread: |wanted| when there is no limit. It reads what the
// process maps now from /proc/self/statm; 0 when that cannot be read.
int ThreadsTheAddressSpaceAllows(int wanted, std::size_t per_thread,
                                 std::size_t reserve);

}  // namespace zemb

#endif  // ZEMB_SYSTEM_THREADS_H_
