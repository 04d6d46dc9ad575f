// The Console on file descriptors 0 and 1, and the system's wall clock.

#ifndef ZEMB_HOST_POSIX_CONSOLE_H_
#define ZEMB_HOST_POSIX_CONSOLE_H_

#include <string>

#include "host/console.h"

namespace zemb {

// Buffers output in memory and writes it with as few write() calls as it
// can: when the buffer is large, before every read of input, on Flush. Input
// is read with read() so that SIGINT (installed without SA_RESTART by
// InstallInterruptHandler) interrupts a wait. Not thread-safe.
class PosixConsole final : public Console {
 public:
  PosixConsole(int input_fd = 0, int output_fd = 1)
      : input_fd_(input_fd), output_fd_(output_fd) {}
  ~PosixConsole() override;

  Status Write(std::string_view text) override;
  Status Flush() override;
  Status ReadLine(std::string_view prompt, std::string* line) override;

 private:
  const int input_fd_;
  const int output_fd_;
  std::string output_;
  std::string input_;          // read but not yet returned
  bool input_at_end_ = false;  // read() has returned 0
};

class SystemClock final : public Clock {
 public:
  double Now() override;
};

// SIGINT sets a flag instead of ending the process; InterruptRequested()
// reads it. The handler is installed without SA_RESTART, so a blocking read
// of the console returns EINTR and reports KeyboardInterrupt.
void InstallInterruptHandler();
bool InterruptRequested();

}  // namespace zemb

#endif  // ZEMB_HOST_POSIX_CONSOLE_H_
