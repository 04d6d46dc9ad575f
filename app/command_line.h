// What zemb's command line asks for.
//
//   zemb                          the dialogue on standard input and output
//   zemb [OPTIONS] DIR...         one report per DIR, in the chosen format
//   zemb --help | --version
//
// One table (OptionTable) holds every option: the parser, --help and the
// shell completions are all made from it, so an option is added as one row.

#ifndef ZEMB_APP_COMMAND_LINE_H_
#define ZEMB_APP_COMMAND_LINE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/report_order.h"

namespace zemb {

struct CommandLine {
  enum class Action { kDialogue, kReport, kExit };
  Action action = Action::kDialogue;
  // kReport: the directories, each exactly as given, in order.
  std::vector<std::string> paths;

  // kReport: how to walk and what to show.
  // Warn about what cannot be read and go on (the default); --fail-fast
  // turns it off, -k (kept from when it was not the default) on.
  bool keep_going = true;
  std::vector<std::string> excludes;  // --exclude: globs against entry names
  bool one_file_system = false;  // -x: stay on each DIR's file system
  bool git = false;              // --git: only what the Git index tracks
  bool total = false;            // --total: one more block for all DIRs
  bool by_file = false;          // --by-file: a line per counted file
  SortOrder sort;                // --sort, -r
  ReportFormat format = ReportFormat::kText;  // --format, --json
  bool show_time = true;         // --no-time turns it off
  bool languages = false;        // --languages: rows per language

  // What counts on a source tree (source/): by default VCS folders and
  // what ignore files leave out are not walked, binary files not counted.
  bool no_ignore = false;        // --no-ignore (or --all): walk them all
  bool binary = false;           // --binary (or --all): count binary files
  bool no_follow = false;        // -P: follow no symbolic link
  bool unique = false;           // --unique: each file (inode) once per DIR
  // --files0-from=F: the operands are read from F ("-": standard input),
  // NUL-separated; |paths| is empty then, and main fills it.
  std::string files0_from;
  bool has_files0_from = false;
  std::vector<std::string> exclude_dirs;  // --exclude-dir: globs, folders only
  // --include-ext / --exclude-ext: report keys (".c", "" for none).
  std::vector<std::string> include_exts;
  std::vector<std::string> exclude_exts;
  int threads = 0;               // -j N: walk on N threads; 0, every processor

  // kExit: what to write on standard output and standard error, and the
  // status to exit with (0 after --help or --version, 2 on bad usage).
  std::string out;
  std::string err;
  int exit_status = 0;
};

// One option of the table.
struct OptionSpec {
  char short_name;             // '\0': none
  std::string_view long_name;  // without the leading "--"
  // The value's name in --help ("GLOB"); empty for a switch.
  std::string_view value_name;
  // The values a shell offers to complete, blank-separated; empty: any.
  std::string_view choices;
  // The --help text, lines separated by "\n".
  std::string_view help;
  // Applies the option to |line| with |value| (empty for a switch).
  // Returns the problem with the value, empty when there is none.
  std::string (*apply)(CommandLine& line, std::string_view value);
};

// Every option, in the order --help lists them.
std::span<const OptionSpec> OptionTable();

// The text of --help (also the source of the manual page).
const std::string& HelpText();

// |args| are the arguments after the program name. Options may come before,
// between or after the DIRs; "--" makes everything after it a DIR. Long
// options take their value after "=" or as the next argument, short ones
// right after the letter or as the next argument; switches may be bundled
// ("-kx"). Options are written out in full: no abbreviations.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace zemb

#endif  // ZEMB_APP_COMMAND_LINE_H_
