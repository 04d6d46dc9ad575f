// zemb: the console dialogue, run natively on standard input and output,
// or, given directories as arguments, their reports (or one JSON document)
// without asking anything.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/progress.h"
#include "core/tally.h"
#include "frontend/dialogue.h"
#include "frontend/json_report.h"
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

// Writes all of |text| to |fd|; the errno of a failure, 0 when it worked.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The one line on standard error that ends a failed run.
int Fail(const zemb::Status& status) {
  (void)WriteAll(2, status.ToString() + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe is reported as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  zemb::CommandLine command =
      zemb::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (command.action == zemb::CommandLine::Action::kExit) {
    (void)WriteAll(2, command.err);
    if (int error = WriteAll(1, command.out); error != 0) {
      return Fail(zemb::Status::IOErrorNoPath(error));
    }
    return command.exit_status;
  }

  zemb::InstallInterruptHandler();
  zemb::PosixConsole console;
  zemb::SystemClock clock;
  zemb::PosixFileSystem file_system;
  zemb::TallyTable table;
  // Every processor counts; zemb owns all its threads, so each worker may
  // have a descriptor table of its own (opens on different workers then
  // never wait for one another).
  zemb::WalkOptions walk_options;
  walk_options.threads = zemb::AvailableProcessors();
  walk_options.private_descriptor_tables = true;
  zemb::DialogueServices services{console, clock, file_system, kPlatform,
                                  zemb::InterruptRequested, walk_options};
  // Progress only where a person watches; a pipe or file gets none of it.
  std::unique_ptr<zemb::ProgressMeter> meter;
  if (::isatty(2)) meter = std::make_unique<zemb::ProgressMeter>(2);

  zemb::Status status;
  switch (command.action) {
    case zemb::CommandLine::Action::kDialogue:
      status = zemb::RunDialogue(services, table, meter.get());
      break;
    case zemb::CommandLine::Action::kReport:
      status = zemb::ReportPieces(services, command.paths, table, meter.get());
      break;
    case zemb::CommandLine::Action::kJson: {
      // Written whole or not at all, so that a reader never gets half a
      // document: after a failure standard output stays empty.
      std::vector<zemb::PathTally> tallies;
      status = zemb::TallyPaths(services, command.paths, table, meter.get(),
                                &tallies);
      if (status.ok())
        status = console.Write(zemb::FormatJsonDocument(tallies));
      break;
    }
    case zemb::CommandLine::Action::kExit:
      break;
  }
  meter.reset();
  zemb::Status flushed = console.Flush();
  if (status.ok()) status = flushed;
  if (!status.ok()) return Fail(status);
  return 0;
}
