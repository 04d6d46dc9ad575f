#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <string_view>

namespace zemb {
namespace {

constexpr std::string_view kHelp =
    "Usage: zemb [--json] DIR...\n"
    "  or:  zemb\n"
    "Count the lines of every file below each DIR and report, per file\n"
    "extension, how many files, lines and bytes there are.\n"
    "\n"
    "With DIRs, print one report block per DIR, then a closing banner.\n"
    "Without arguments, ask for the directories on standard input\n"
    "(separated by commas), report them and wait for one more line.\n"
    "\n"
    "      --json     write one JSON document with the counts instead\n"
    "  -h, --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Each DIR is taken exactly as given: it is not cut at commas, and blanks\n"
    "belong to it. Use -- before DIRs that begin with a dash.\n"
    "While a DIR takes long, a progress line shows on standard error when\n"
    "that is a terminal.\n"
    "\n"
    "Exit status:\n"
    " 0  if OK (a DIR that does not exist gets a line of its own),\n"
    " 1  if counting failed (a DIR that is no directory, a file or directory\n"
    "    that cannot be read, an interrupt); the error is on standard error,\n"
    " 2  if the command line is wrong.\n";

// CLI11 reads an argument written "[a,b]" as the list a, b, and "[x]" as x,
// even for a positional one. A directory may well be called "[old]", so an
// argument beginning with "[" goes to the parser behind this marker and
// comes back whole. Arguments beginning with the marker get it too, so
// taking it off again is exact for every argument.
constexpr char kVerbatim = '\x01';

std::string Shield(const std::string& arg) {
  if (!arg.empty() && (arg.front() == '[' || arg.front() == kVerbatim)) {
    return kVerbatim + arg;
  }
  return arg;
}

std::string Unshield(std::string arg) {
  if (!arg.empty() && arg.front() == kVerbatim) arg.erase(0, 1);
  return arg;
}

CommandLine Exit(int status, std::string out, std::string err) {
  CommandLine line;
  line.action = CommandLine::Action::kExit;
  line.exit_status = status;
  line.out = std::move(out);
  line.err = std::move(err);
  return line;
}

CommandLine Usage(const std::string& problem) {
  return Exit(
      2, "",
      "zemb: " + problem + "\nTry 'zemb --help' for more information.\n");
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return CommandLine();  // the dialogue

  CLI::App app("", "zemb");  // -h and --help: kHelp below
  bool json = false;
  std::vector<std::string> paths;
  app.add_flag("--json", json)->disable_flag_override();
  app.add_option("DIR", paths);
  app.set_version_flag("--version", std::string("zemb ") + ZEMB_VERSION);

  std::vector<std::string> shielded = {"zemb"};
  for (const std::string& arg : args) shielded.push_back(Shield(arg));
  std::vector<const char*> argv;
  for (const std::string& arg : shielded) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return Exit(0, std::string(kHelp), "");
  } catch (const CLI::CallForVersion&) {
    return Exit(0, std::string("zemb ") + ZEMB_VERSION + "\n", "");
  } catch (const CLI::ExtrasError&) {
    // Every DIR is taken, so what is left over are unknown options.
    std::vector<std::string> left = app.remaining();
    return Usage("unrecognized option '" +
                 (left.empty() ? std::string() : Unshield(left.front())) + "'");
  } catch (const CLI::ArgumentMismatch&) {
    return Usage("option '--json' doesn't allow an argument");
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }

  if (paths.empty()) {
    return Usage(json
                     ? "--json needs at least one DIR"
                     : "no DIR given (run zemb without arguments to be asked)");
  }
  CommandLine line;
  line.action =
      json ? CommandLine::Action::kJson : CommandLine::Action::kReport;
  for (std::string& path : paths)
    line.paths.push_back(Unshield(std::move(path)));
  return line;
}

}  // namespace zemb
