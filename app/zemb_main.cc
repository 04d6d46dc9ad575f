// zemb: the console dialogue, run natively on standard input and output.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/tally.h"
#include "frontend/dialogue.h"
#include "host/posix_console.h"
#include "host/posix_file_system.h"

namespace {

// What the host interpreter calls this platform (its sys.platform), so the
// example line matches the module's on the same system.
constexpr const char* kPlatform =
#if defined(__linux__)
    "linux2";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__CYGWIN__)
    "cygwin";
#elif defined(_WIN32)
    "win32";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "posix";
#endif

}  // namespace

int main() {
  // A closed output pipe is reported as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  zemb::InstallInterruptHandler();

  zemb::PosixConsole console;
  zemb::SystemClock clock;
  zemb::PosixFileSystem file_system;
  zemb::TallyTable table;
  zemb::DialogueServices services{console, clock, file_system, kPlatform,
                                  zemb::InterruptRequested};
  zemb::Status status = zemb::RunDialogue(services, table);
  zemb::Status flushed = console.Flush();
  if (status.ok()) status = flushed;
  if (!status.ok()) {
    std::string line = status.ToString() + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
  }
  return 0;
}
