/*
 * Buffers console output and input over file descriptors and reads the wall clock. Output gathers
 * until 64 KiB, a prompt, an explicit flush or destruction sends it. Input is read in blocks and
 * handed out line by line, the rest kept for the next call. SIGINT only sets a flag, which
 * ReadLine tests before each read.
 */
#include "host/posix_console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zemb {
namespace {

// Output is written once this much has gathered; a report block is a few KB.
constexpr std::size_t kOutputFlushBytes = 64 * 1024;

// Nothing clears it: after one SIGINT, a ReadLine that needs more input keeps returning
// Interrupted.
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
      // The unwritten rest is dropped, so a later flush or the destructor does not try it again.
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
    std::size_t newline = input_.find('\n');
    if (newline != std::string::npos) {
      line->assign(input_, 0, newline);
      input_.erase(0, newline + 1);
      return Status();
    }
    if (input_at_end_) {
      // A last line without LF still counts: "ab" at the end is returned once, and the next call
      // gives EndOfInput.
      if (input_.empty()) return Status::EndOfInput();
      line->swap(input_);
      input_.clear();
      return Status();
    }
    // Tested after the buffer, so complete lines already read are still handed out.
    if (InterruptRequested()) return Status::Interrupted();
    char buffer[4096];
    ssize_t n = ::read(input_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;  // the flag test above decides
      return Status::IOErrorNoPath(errno);
    }
    if (n == 0) {
      input_at_end_ = true;
    } else {
      input_.append(buffer, static_cast<std::size_t>(n));
    }
  }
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
