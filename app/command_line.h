// What zemb's command line asks for.
//
//   zemb                 the dialogue on standard input and output
//   zemb DIR...          one report block per DIR, then the banner
//   zemb --json DIR...   one JSON document for all DIRs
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
  // kExit: what to write on standard output and standard error, and the
  // status to exit with (0 after --help or --version, 2 on bad usage).
  std::string out;
  std::string err;
  int exit_status = 0;
};

// |args| are the arguments after the program name. Options may come before,
// between or after the DIRs; "--" makes everything after it a DIR.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace zemb

#endif  // ZEMB_APP_COMMAND_LINE_H_
