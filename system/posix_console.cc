#include "system/posix_console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zemb {
namespace {

// Output is written once this much has gathered; a report block is a few KB.
constexpr std::size_t kOutputFlushBytes = 64 * 1024;

std::atomic<bool> interrupt_requested{false};

void OnInterrupt(int) { interrupt_requested.store(true); }

}  // namespace

PosixConsole::~PosixConsole() { (void)Flush(); }

Status PosixConsole::Write(std::string_view text) {
  output_.append(text);
  if (output_.size() >= kOutputFlushBytes) return Flush();
  return Status();
}

Status PosixConsole::Flush() {
  std::size_t done = 0;
  while (done < output_.size()) {
    ssize_t n = ::write(output_fd_, output_.data() + done, output_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      output_.clear();
      return Status::IOErrorNoPath(error);
    }
    done += static_cast<std::size_t>(n);
  }
  output_.clear();
  return Status();
}

Status PosixConsole::ReadLine(std::string_view prompt, std::string* line) {
  output_.append(prompt);
  if (Status s = Flush(); !s.ok()) return s;
  for (;;) {
    // Only what arrived since the last search is searched: a line of any
    // length is read in linear time.
    std::size_t newline = input_.find('\n', input_begin_ + input_searched_);
    if (newline != std::string::npos) {
      line->assign(input_, input_begin_, newline - input_begin_);
      input_begin_ = newline + 1;
      input_searched_ = 0;
      if (input_begin_ == input_.size()) {
        input_.clear();
        input_begin_ = 0;
      }
      return Status();
    }
    input_searched_ = input_.size() - input_begin_;
    if (input_at_end_) {
      if (input_searched_ == 0) return Status::EndOfInput();
      line->assign(input_, input_begin_, std::string::npos);
      input_.clear();
      input_begin_ = input_searched_ = 0;
      return Status();
    }
    if (Status s = WaitForInput(); !s.ok()) return s;
    // Room for the next block, after dropping the lines already returned.
    if (input_begin_ > 0) {
      input_.erase(0, input_begin_);
      input_begin_ = 0;
    }
    constexpr std::size_t kBlock = 64 * 1024;
    const std::size_t had = input_.size();
    input_.resize(had + kBlock);
    ssize_t n = ::read(input_fd_, input_.data() + had, kBlock);
    input_.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;  // the wait decides
      return Status::IOErrorNoPath(errno);
    }
    if (n == 0) input_at_end_ = true;
  }
}

Status PosixConsole::WaitForInput() {
  // SIGINT is blocked from the test of the flag until ppoll() unblocks it
  // atomically, so a Ctrl-C that comes just before the wait still ends it
  // rather than being lost while the read blocks.
  sigset_t interrupt, before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &before);
  Status result;
  for (;;) {
    if (InterruptRequested()) {
      result = Status::Interrupted();
      break;
    }
    struct pollfd ready = {input_fd_, POLLIN, 0};
    if (::ppoll(&ready, 1, nullptr, &before) >= 0) break;
    if (errno != EINTR) break;  // the read reports what is wrong
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

double SystemClock::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The host reads gettimeofday(): whole microseconds.
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec / 1000) * 0.000001;
}

void InstallInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read must return
  ::sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() { return interrupt_requested.load(); }

}  // namespace zemb
