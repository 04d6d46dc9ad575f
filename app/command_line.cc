#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <string_view>

namespace zemb {
namespace {

constexpr std::string_view kHelp =
    "Usage: zemb [OPTION]... DIR...\n"
    "  or:  zemb\n"
    "Count the lines of every file below each DIR and report, per file\n"
    "extension, how many files, lines and bytes there are.\n"
    "\n"
    "With DIRs, print one report block per DIR, then a closing banner.\n"
    "Without arguments, ask for the directories on standard input\n"
    "(separated by commas), report them and wait for one more line.\n"
    "\n"
    "  -k, --keep-going       warn about a file that cannot be opened or read\n"
    "                           and a directory that cannot be listed, count\n"
    "                           it 0 and go on; exit status 1\n"
    "      --exclude=GLOB     neither count nor walk an entry whose name\n"
    "                           matches GLOB (shell pattern; repeatable)\n"
    "  -x, --one-file-system  do not walk directories on other file systems\n"
    "                           than their DIR\n"
    "      --git              count only the files that the index of the Git\n"
    "                           repository holding DIR tracks\n"
    "      --total            end with one more block that sums all DIRs\n"
    "      --by-file          list the lines, bytes and path of each counted\n"
    "                           file under its DIR's block\n"
    "      --json             write one JSON document with the counts instead\n"
    "      --languages        report per language (C, Python, Makefile, ...)\n"
    "                           the files, code, comment and blank lines, all\n"
    "                           lines and bytes; a file of no known language\n"
    "                           is \"Other\"; binary files are not counted\n"
    "  -h, --help             display this help and exit\n"
    "      --version          output version information and exit\n"
    "\n"
    "Each DIR is taken exactly as given: it is not cut at commas, and blanks\n"
    "belong to it. Use -- before DIRs that begin with a dash.\n"
    "While a DIR takes long, a progress line shows on standard error when\n"
    "that is a terminal.\n"
    "\n"
    "Example: zemb --languages --total src tests\n"
    "\n"
    "Exit status:\n"
    " 0  if OK (a DIR that does not exist gets a line of its own),\n"
    " 1  if counting failed (a DIR that is no directory, a file or directory\n"
    "    that cannot be read); the error is on standard error; with -k, if\n"
    "    anything was skipped,\n"
    " 2  if the command line is wrong, or with --git if a DIR lies in no\n"
    "    Git work tree,\n"
    " 130  if interrupted (Ctrl-C).\n";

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

const std::string& HelpText() {
  static const std::string text(kHelp);
  return text;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return CommandLine();  // the dialogue

  CLI::App app("", "zemb");  // -h and --help: kHelp below
  CommandLine line;
  bool json = false;
  std::vector<std::string> paths;
  for (auto [name, flag] : {std::pair{"--json", &json},
                            std::pair{"-k,--keep-going", &line.keep_going},
                            std::pair{"-x,--one-file-system",
                                      &line.one_file_system},
                            std::pair{"--git", &line.git},
                            std::pair{"--total", &line.total},
                            std::pair{"--by-file", &line.by_file}}) {
    app.add_flag(name, *flag)->disable_flag_override();
  }
  // --languages (the language mode): rows per language instead of per
  // extension, in text and JSON, with --by-file, --total and --git.
  app.add_flag("--languages", line.languages)->disable_flag_override();

  // One GLOB per --exclude, so that "--exclude '*.o' DIR" leaves DIR alone.
  app.add_option("--exclude", line.excludes)
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("DIR", paths);
  app.set_version_flag("--version", std::string("zemb ") + ZEMB_VERSION);

  std::vector<std::string> shielded = {"zemb"};
  bool verbatim = false;  // after "--"
  for (const std::string& arg : args) {
    // "--exclude=[ab]*": the value gets the same shield as a lone argument.
    constexpr std::string_view kExcludeEq = "--exclude=";
    if (!verbatim && arg.rfind(kExcludeEq, 0) == 0) {
      shielded.push_back("--exclude");
      shielded.push_back(Shield(arg.substr(kExcludeEq.size())));
      continue;
    }
    if (arg == "--") verbatim = true;
    shielded.push_back(Shield(arg));
  }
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
  } catch (const CLI::ArgumentMismatch& e) {
    if (std::string_view(e.what()).find("--exclude") != std::string_view::npos) {
      return Usage("option '--exclude' requires an argument");
    }
    // Which flag was given a value ("--json=0") the parser does not say.
    std::string flag = "--json";
    for (const std::string& arg : args) {
      if (arg == "--") break;
      if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
        flag = arg.substr(0, arg.find('='));
        break;
      }
    }
    return Usage("option '" + flag + "' doesn't allow an argument");
  } catch (const CLI::ParseError& e) {
    const std::string what = e.what();
    if (what.find("--exclude") != std::string::npos) {
      return Usage("option '--exclude' requires an argument");
    }
    return Usage(what);
  }

  if (paths.empty()) {
    return Usage(json
                     ? "--json needs at least one DIR"
                     : "no DIR given (run zemb without arguments to be asked)");
  }
  line.action =
      json ? CommandLine::Action::kJson : CommandLine::Action::kReport;
  for (std::string& path : paths)
    line.paths.push_back(Unshield(std::move(path)));
  for (std::string& glob : line.excludes) glob = Unshield(std::move(glob));
  return line;
}

}  // namespace zemb
