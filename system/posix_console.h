// The Console on file descriptors 0 and 1, and the system's wall clock.

#ifndef ZEMB_SYSTEM_POSIX_CONSOLE_H_
#define ZEMB_SYSTEM_POSIX_CONSOLE_H_

#include <string>

#include "system/console.h"

namespace zemb {

// Buffers output in memory and writes it with as few write() calls as it
// can: when the buffer is large, before every read of input, on Flush.
// Input is waited for with SIGINT unblocked only inside ppoll(), so that a
// SIGINT (the handler of InstallInterruptHandler) ends a wait even when it
// comes just before it. A line of any length is read in linear time. Not
// thread-safe.
class PosixConsole final : public Console {
 public:
  PosixConsole(int input_fd = 0, int output_fd = 1)
      : input_fd_(input_fd), output_fd_(output_fd) {}
  ~PosixConsole() override;

  Status Write(std::string_view text) override;
  Status Flush() override;
  Status ReadLine(std::string_view prompt, std::string* line) override;

 private:
  // Returns once input can be read (or its end or an error reported), or
  // with KeyboardInterrupt once SIGINT has come.
  Status WaitForInput();

  const int input_fd_;
  const int output_fd_;
  std::string output_;
  std::string input_;               // read; lines before |input_begin_| returned
  std::size_t input_begin_ = 0;
  std::size_t input_searched_ = 0;  // bytes from |input_begin_| with no LF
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

#endif  // ZEMB_SYSTEM_POSIX_CONSOLE_H_
