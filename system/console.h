// Console: the standard input and output of the dialogue.

#ifndef ZEMB_SYSTEM_CONSOLE_H_
#define ZEMB_SYSTEM_CONSOLE_H_

#include <string>
#include <string_view>

#include "system/status.h"

namespace zemb {

class Console {
 public:
  virtual ~Console() = default;

  // Appends |text| to standard output. May buffer; a failure to write
  // (a closed pipe) may surface here or at the next Flush or ReadLine.
  virtual Status Write(std::string_view text) = 0;

  // Writes out everything buffered so far.
  virtual Status Flush() = 0;

  // Flushes standard output, writes |prompt| without a line end, and reads
  // one line of standard input into |line| without its LF (a CR stays).
  // The last line of the input may lack its LF. EOFError when nothing at all
  // could be read; KeyboardInterrupt when SIGINT arrives while waiting.
  virtual Status ReadLine(std::string_view prompt, std::string* line) = 0;
};

// Clock: wall-clock seconds since the epoch, as the host's time.time().
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Now() = 0;
};

}  // namespace zemb

#endif  // ZEMB_SYSTEM_CONSOLE_H_
