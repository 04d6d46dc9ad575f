// What zemb's command line asks for.
//
//   zemb                        the dialogue on standard input and output
//   zemb [OPTIONS] DIR...       one report block per DIR, then the banner
//   zemb --json [OPTIONS] DIR...  one JSON document for all DIRs
//   zemb --help | --version

#ifndef ZEMB_APP_COMMAND_LINE_H_
#define ZEMB_APP_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace zemb {

struct CommandLine {
  enum class Action { kDialogue, kReport, kJson, kExit };
  Action action = Action::kDialogue;
  // kReport, kJson: the directories, each exactly as given, in order.
  std::vector<std::string> paths;

  // kReport, kJson: how to walk and what to show.
  bool keep_going = false;       // -k: warn about what cannot be read, go on
  std::vector<std::string> excludes;  // --exclude: globs against entry names
  bool one_file_system = false;  // -x: stay on each DIR's file system
  bool git = false;              // --git: only what the Git index tracks
  bool total = false;            // --total: one more block for all DIRs
  bool by_file = false;          // --by-file: a line per counted file
  bool languages = false;        // --languages: rows per language

  // kExit: what to write on standard output and standard error, and the
  // status to exit with (0 after --help or --version, 2 on bad usage).
  std::string out;
  std::string err;
  int exit_status = 0;
};

// The text of --help (also the source of the manual page).
const std::string& HelpText();

// |args| are the arguments after the program name. Options may come before,
// between or after the DIRs; "--" makes everything after it a DIR.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace zemb

#endif  // ZEMB_APP_COMMAND_LINE_H_
