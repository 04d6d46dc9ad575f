// zemb's two modes behind one function: the console dialogue on standard
// input and output, or, given directories as arguments, their reports in
// the chosen format without asking anything.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"

#include "app/command_line.h"
#include "app/language_mode.h"
#include "app/progress.h"
#include "source/binary_scan.h"
#include "source/walk_filter.h"
#include "core/tally.h"
#include "frontend/dialogue.h"
#include "frontend/file_list.h"
#include "frontend/json_report.h"
#include "frontend/report_writer.h"
#include "system/posix_console.h"
#include "system/posix_file_system.h"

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

// The one line on standard error that ends a failed run; in argument mode
// it begins with the program's name, as every message there does.
int Fail(const zemb::Status& status, bool arguments) {
  (void)WriteAll(2, (arguments ? "zemb: " : "") + status.ToString() + "\n");
  return 1;
}

// Standard output, remembering whether a write found its reader gone.
class WatchedConsole final : public zemb::Console {
 public:
  explicit WatchedConsole(zemb::Console& console) : console_(console) {}
  zemb::Status Write(std::string_view text) override {
    return Watch(console_.Write(text));
  }
  zemb::Status Flush() override { return Watch(console_.Flush()); }
  zemb::Status ReadLine(std::string_view prompt, std::string* line) override {
    return Watch(console_.ReadLine(prompt, line));
  }
  bool pipe_closed() const { return pipe_closed_; }

 private:
  zemb::Status Watch(zemb::Status status) {
    if (status.kind() == zemb::ErrorKind::kIOError &&
        status.error_number() == EPIPE && !status.has_path()) {
      pipe_closed_ = true;
    }
    return status;
  }
  zemb::Console& console_;
  bool pipe_closed_ = false;
};

// What each walk is told to, in argument mode: the filter learns its top
// directory, the progress line (when there is one) follows the count, and
// each skipped item and each DIR that does not exist is a warning on
// standard error, above the progress line when there is one. With the
// source-tree rules, what they left out of each walk is kept for the
// report and, with |say_skipped|, said on standard error.
class Watchers final : public zemb::CountWatcher {
 public:
  Watchers(zemb::WalkFilter* filter, zemb::BinaryScanFactory* binary,
           bool rules, bool say_skipped, zemb::ProgressMeter* meter)
      : filter_(filter),
        binary_(binary),
        rules_(rules),
        say_skipped_(say_skipped),
        meter_(meter) {}
  void WalkStarted(std::string_view path) override {
    if (filter_ != nullptr) filter_->BeginWalk(std::string(path));
    if (binary_ != nullptr) binary_->ResetSkipped();
    path_ = path;
    if (meter_ != nullptr) meter_->WalkStarted(path);
  }
  void FileCounted(std::string_view path, std::int64_t bytes) override {
    if (meter_ != nullptr) meter_->FileCounted(path, bytes);
  }
  // Only the progress line needs each file; without it the walk may sum.
  bool WantsFiles() const override { return meter_ != nullptr; }
  void ItemSkipped(std::string_view path, const zemb::Status& status) override {
    ++skipped_;
    // The line that would have ended the run with --fail-fast, with the
    // path added where the failure names none (a failed read).
    std::string warning = "zemb: " + status.ToString();
    if (!status.has_path()) warning += ": " + zemb::HostRepr(path);
    Warn(warning + "\n");
  }
  void PathMissing(std::string_view path) override {
    ++skipped_;
    Warn("zemb: " + zemb::Status::OSError(ENOENT, path).ToString() + "\n");
  }
  void WalkEnded() override {
    if (meter_ != nullptr) meter_->WalkEnded();
    if (!rules_) return;
    LeftOut left_out;
    if (filter_ != nullptr) left_out.ignored = filter_->ignored();
    if (binary_ != nullptr) left_out.binary = binary_->skipped();
    left_out_.push_back(left_out);
    if (say_skipped_ && (left_out.ignored > 0 || left_out.binary > 0)) {
      // Beside the report, not in it: its block keeps the dialogue's
      // layout whatever the rules left out.
      Warn("zemb: " + path_ + ": left out " +
           std::to_string(left_out.ignored) + " ignored entries and " +
           std::to_string(left_out.binary) +
           " binary files (--all counts them)\n");
    }
  }
  std::int64_t skipped() const { return skipped_; }

  // What the source-tree rules left out of one walk.
  struct LeftOut {
    std::int64_t ignored = 0;  // entries (a folder once, not what it holds)
    std::int64_t binary = 0;   // files
  };
  // Of each walk, in walk order (with the rules only).
  const std::vector<LeftOut>& left_out() const { return left_out_; }

 private:
  void Warn(const std::string& warning) {
    if (meter_ != nullptr) {
      meter_->WriteAbove(warning);
    } else {
      (void)WriteAll(2, warning);
    }
  }

  zemb::WalkFilter* filter_;
  zemb::BinaryScanFactory* binary_;
  const bool rules_;        // the source-tree rules apply
  const bool say_skipped_;  // on standard error
  zemb::ProgressMeter* meter_;
  std::string path_;
  std::int64_t skipped_ = 0;
  std::vector<LeftOut> left_out_;
};

// The NUL-separated names in the file |path| ("-": standard input), for
// --files0-from; a name may hold any byte but NUL, and the last needs no
// NUL after it. False with *error when the file cannot be read.
bool ReadFileList(const std::string& path, std::vector<std::string>* names,
                  std::string* error) {
  const bool standard_input = path == "-";
  const int fd =
      standard_input ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open '" + path + "' for reading: " + ::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read '" + path + "': " + ::strerror(errno);
      if (!standard_input) ::close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!standard_input) ::close(fd);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    names->push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return true;
}

// Ends the process by |signal| as if it had never been caught, the way a
// shell tells a program that was stopped by it (status 128 + |signal|).
[[noreturn]] void DieBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // should the signal not end it after all
}

}  // namespace

namespace zemb {
namespace {

// Reachable to the end (for a leak checker): see the end of Run.
zemb::WalkFilter* left_to_exit = nullptr;

// RunZemb() without the last resort for a failed allocation.
int Run(const std::vector<std::string>& args) {
  // A closed output pipe is reported as a failed write, not a signal. In
  // argument mode it then ends the program as the signal would have, when
  // the signal was not ignored by whoever started it (as cat behaves).
  struct sigaction inherited_pipe = {};
  ::sigaction(SIGPIPE, nullptr, &inherited_pipe);
  const bool pipe_kills = inherited_pipe.sa_handler != SIG_IGN;
  ::signal(SIGPIPE, SIG_IGN);

  zemb::CommandLine command =
      zemb::ParseCommandLine(args);
  if (command.action == zemb::CommandLine::Action::kExit) {
    (void)WriteAll(2, command.err);
    if (int error = WriteAll(1, command.out); error != 0) {
      if (error == EPIPE && pipe_kills) DieBy(SIGPIPE);
      return Fail(zemb::Status::IOErrorNoPath(error), true);
    }
    return command.exit_status;
  }
  const bool arguments =
      command.action != zemb::CommandLine::Action::kDialogue;
  if (arguments) {
    // Globs match characters of the user's locale ("?" is one "é"). Only
    // the character classes: numbers and messages stay as they are, and
    // the dialogue keeps the C locale it always had.
    std::setlocale(LC_CTYPE, "");
  }
  if (command.has_files0_from) {
    std::string problem;
    if (!ReadFileList(command.files0_from, &command.paths, &problem)) {
      (void)WriteAll(2, "zemb: --files0-from: " + problem + "\n");
      return 1;
    }
  }

  zemb::InstallInterruptHandler();
  zemb::PosixConsole posix_console;
  WatchedConsole console(posix_console);
  zemb::SystemClock clock;
  zemb::PosixFileSystem posix_file_system;
  zemb::FileSystem* file_system = &posix_file_system;
  // Only when an option asks for it: without, the walk sees the file
  // system itself.
  // The source-tree rules hold in argument mode only: the dialogue counts
  // every file, as it always has.
  const bool ignore_rules = arguments && !command.no_ignore;
  const bool skip_binary = arguments && !command.binary;
  std::unique_ptr<zemb::WalkFilter> filter;
  if (!command.excludes.empty() || command.one_file_system || command.git ||
      ignore_rules || command.no_follow || command.unique ||
      !command.exclude_dirs.empty() || !command.include_exts.empty() ||
      !command.exclude_exts.empty()) {
    zemb::WalkFilterOptions filter_options;
    filter_options.excludes = command.excludes;
    filter_options.one_file_system = command.one_file_system;
    filter_options.git = command.git;
    filter_options.ignore_rules = ignore_rules;
    filter_options.no_follow = command.no_follow;
    filter_options.unique = command.unique;
    filter_options.exclude_dirs = command.exclude_dirs;
    filter_options.include_exts = command.include_exts;
    filter_options.exclude_exts = command.exclude_exts;
    filter = std::make_unique<zemb::WalkFilter>(posix_file_system,
                                                filter_options);
    file_system = filter.get();
  }
  zemb::BinaryScanFactory binary_scan;
  if (command.git) {
    // Every DIR is checked before anything is counted or written.
    std::string problem;
    zemb::GitProblem kind = zemb::GitProblem::kNone;
    if (!filter->LoadGit(command.paths, &problem, &kind)) {
      (void)WriteAll(2, "zemb: --git: " + problem + "\n");
      return kind == zemb::GitProblem::kIndex ? 3 : 2;
    }
  }
  // Progress only where a person watches; a pipe or file gets none of it.
  // In argument mode it also follows the reads of large files (the
  // dialogue's walk sees the file system as it is).
  std::unique_ptr<zemb::ProgressMeter> meter;
  std::unique_ptr<zemb::ReadWatch> read_watch;
  if (::isatty(2)) {
    meter = std::make_unique<zemb::ProgressMeter>(2);
    if (arguments) {
      read_watch = std::make_unique<zemb::ReadWatch>(*file_system, *meter);
      file_system = read_watch.get();
    }
  }
  zemb::TallyTable table;
  // Every processor counts; zemb owns all its threads, so each worker may
  // have a descriptor table of its own (opens on different workers then
  // never wait for one another).
  zemb::WalkOptions walk_options;
  walk_options.threads =
      command.threads > 0 ? command.threads : zemb::AvailableProcessors();
  walk_options.private_descriptor_tables = true;
  if (skip_binary) walk_options.scanner = &binary_scan;
  zemb::DialogueServices services{console, clock, *file_system, kPlatform,
                                  zemb::InterruptRequested, walk_options};
  if (arguments) {
    services.report.total = command.total;
    services.report.by_file = command.by_file;
    services.report.keep_going = command.keep_going;
    services.report.sort = command.sort;
    services.report.show_time = command.show_time;
    services.report.file_operands = true;
  }
  const bool rules = ignore_rules || skip_binary;
  Watchers watchers(filter.get(), skip_binary ? &binary_scan : nullptr, rules,
                    command.format == zemb::ReportFormat::kText,
                    meter.get());
  zemb::CountWatcher* watcher = meter.get();
  if (arguments) watcher = &watchers;

  zemb::Status status;
  if (command.languages && arguments) {
    // --languages: its own reports (app/language_mode.h).
    status = zemb::RunLanguageMode(services, command.paths, command.format,
                                   watcher);
  } else switch (command.action) {
    case zemb::CommandLine::Action::kDialogue:
      status = zemb::RunDialogue(services, table, watcher);
      break;
    case zemb::CommandLine::Action::kReport: {
      if (command.format == zemb::ReportFormat::kText) {
        status = zemb::ReportPieces(services, command.paths, table, watcher);
        break;
      }
      // Written once every DIR is counted, so that a run stopped by a
      // failure leaves standard output empty rather than half a document;
      // the files wait in a scratch file meanwhile, not in memory.
      std::vector<zemb::PathTally> tallies;
      zemb::FileList files;
      status = zemb::TallyPaths(services, command.paths, table, watcher,
                                &tallies, &files);
      if (status.ok() && rules) {
        // One walk for each DIR that exists, in order.
        std::size_t walk = 0;
        for (zemb::PathTally& tally : tallies) {
          if (tally.exists && walk < watchers.left_out().size()) {
            const Watchers::LeftOut& left_out = watchers.left_out()[walk++];
            tally.skipped = {{"ignored", left_out.ignored},
                             {"binary", left_out.binary}};
          }
        }
      }
      if (status.ok()) {
        status = zemb::WriteDocument(
            command.format, tallies, services.report, &files,
            [&console](std::string_view text) { return console.Write(text); });
      }
      break;
    }
    case zemb::CommandLine::Action::kExit:
      break;
  }
  meter.reset();
  zemb::Status flushed = console.Flush();
  if (status.ok()) status = flushed;
  if (arguments) {
    // The reader went away: nothing more to say to anyone.
    if (console.pipe_closed() && pipe_kills) DieBy(SIGPIPE);
    if (status.kind() == zemb::ErrorKind::kKeyboardInterrupt) {
      (void)Fail(status, arguments);
      DieBy(SIGINT);
    }
  }
  // The process ends when this returns. What the filter holds (the
  // compiled ignore rules of up to 64 folders, an index each) is left for
  // the exit to take back at once, rather than freed piece by piece after
  // the report is out: that took half a millisecond on a tree of 200,000
  // files.
  left_to_exit = filter.release();
  if (!status.ok()) return Fail(status, arguments);
  // Every report is out; what was skipped or missing still makes the run a
  // failure.
  if (watchers.skipped() > 0) return 1;
  return 0;
}

}  // namespace

int RunZemb(const std::vector<std::string>& args) {
  try {
    return Run(args);
  } catch (const std::bad_alloc&) {
    // Memory ran out outside the walk (which reports it as a status): the
    // same one line, written without allocating.
    (void)WriteAll(2, args.empty() ? "MemoryError\n" : "zemb: MemoryError\n");
    return 1;
  }
}

}  // namespace zemb
