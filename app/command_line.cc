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
    "  -h, --help             display this help and exit\n"
    "      --version          output version information and exit\n"
    "\n"
    // What counts on a source tree (source/), in one block.
    "By default VCS folders (.git .hg .svn .bzr _darcs) and what .gitignore,\n"
    ".git/info/exclude, core.excludesFile and .ignore files leave out are\n"
    "not walked, and binary files (a NUL byte in their first 8000 bytes) are\n"
    "not counted; what was left out is said on standard error (in the JSON,\n"
    "as \"skipped\"). --git counts what the index tracks, ignored or not.\n"
    "      --no-ignore        walk VCS folders and ignored paths too\n"
    "      --binary           count binary files too\n"
    "  -a, --all              both: count all that the dialogue counts\n"
    "  -P, --no-follow        follow no symbolic link, to a folder or a file\n"
    "  -L                     follow symbolic links (the default)\n"
    "      --unique           count each file (device and inode) once per DIR,\n"
    "                           whatever its links and hard links, as du does\n"
    "      --files0-from=F    count the NUL-separated FILEs and DIRs listed in\n"
    "                           F (- for standard input) instead of operands\n"
    "      --exclude-dir=GLOB like --exclude, for folders only (repeatable)\n"
    "      --include-ext=EXT[,EXT...]  count only files of these extensions\n"
    "      --exclude-ext=EXT[,EXT...]  do not count files of these extensions\n"
    "                           (EXT as the report keys them: c, .c and *.c\n"
    "                           are all \".c\"; an empty EXT, no extension)\n"
    "An --exclude GLOB holding a / is matched against the path below DIR by\n"
    "Git's rules (a leading / anchors it, a trailing / means folders, **\n"
    "matches any folders); one without, against names. Globs follow the\n"
    "locale (LC_ALL, LC_CTYPE, LANG).\n"
    "  -j, --threads=N        walk on N threads (default: every processor)\n"
    "\n"
    "Each DIR is taken exactly as given: it is not cut at commas, and blanks\n"
    "belong to it. Use -- before DIRs that begin with a dash.\n"
    "While a DIR takes long, a progress line shows on standard error when\n"
    "that is a terminal.\n"
    "\n"
    "Exit status:\n"
    " 0  if OK (a DIR that does not exist gets a line of its own),\n"
    " 1  if counting failed (a DIR that is no directory, a file or directory\n"
    "    that cannot be read); the error is on standard error; with -k, if\n"
    "    anything was skipped,\n"
    " 2  if the command line is wrong, or with --git if a DIR lies in no\n"
    "    Git work tree,\n"
    " 3  with --git, if the index of a DIR's repository cannot be read\n"
    "    (damaged: its checksum does not match, it is cut short),\n"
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

// What is wrong with the value of the option that the parser's message
// |what| names, when it is one that takes a value; empty otherwise.
std::string ValueProblem(std::string_view what) {
  if (what.find("--threads") != std::string_view::npos) {
    return "option '--threads' (-j) takes a number from 1 to 4096";
  }
  // Longest first: "--exclude" is in "--exclude-dir".
  for (std::string_view option : {"--exclude-dir", "--exclude-ext",
                                  "--include-ext", "--files0-from",
                                  "--exclude"}) {
    if (what.find(option) != std::string_view::npos) {
      return "option '" + std::string(option) + "' requires an argument";
    }
  }
  return "";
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
  // One GLOB per --exclude, so that "--exclude '*.o' DIR" leaves DIR alone.
  app.add_option("--exclude", line.excludes)
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // What counts on a source tree (source/): the way back from its
  // defaults, and how links are taken.
  bool all = false;
  bool follow = false;
  for (auto [name, flag] : {std::pair{"--no-ignore", &line.no_ignore},
                            std::pair{"--binary", &line.binary},
                            std::pair{"-a,--all", &all},
                            std::pair{"-P,--no-follow", &line.no_follow},
                            std::pair{"-L", &follow},
                            std::pair{"--unique", &line.unique}}) {
    app.add_flag(name, *flag)->disable_flag_override();
  }
  std::vector<std::string> include_exts;
  std::vector<std::string> exclude_exts;
  for (auto [name, list] : {std::pair{"--exclude-dir", &line.exclude_dirs},
                            std::pair{"--include-ext", &include_exts},
                            std::pair{"--exclude-ext", &exclude_exts}}) {
    app.add_option(name, *list)
        ->type_size(1)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  app.add_option("--files0-from", line.files0_from)
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false);
  app.add_option("-j,--threads", line.threads)
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->check(CLI::Range(1, 4096));
  app.add_option("DIR", paths);
  app.set_version_flag("--version", std::string("zemb ") + ZEMB_VERSION);

  std::vector<std::string> shielded = {"zemb"};
  bool verbatim = false;  // after "--"
  for (const std::string& arg : args) {
    // "--exclude=[ab]*": the value gets the same shield as a lone argument.
    bool split = false;
    for (std::string_view option :
         {"--exclude", "--exclude-dir", "--include-ext", "--exclude-ext",
          "--files0-from"}) {
      if (!verbatim && arg.size() > option.size() &&
          arg.compare(0, option.size(), option) == 0 &&
          arg[option.size()] == '=') {
        shielded.push_back(std::string(option));
        shielded.push_back(Shield(arg.substr(option.size() + 1)));
        split = true;
        break;
      }
    }
    if (split) continue;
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
    if (std::string problem = ValueProblem(e.what()); !problem.empty()) {
      return Usage(problem);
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
    if (std::string problem = ValueProblem(what); !problem.empty()) {
      return Usage(problem);
    }
    return Usage(what);
  }

  line.has_files0_from = app.count("--files0-from") > 0;
  if (line.has_files0_from && !paths.empty()) {
    // As du and wc: the list is all the operands there are.
    return Usage("extra operand '" + Unshield(paths.front()) +
                 "'\nfile operands cannot be combined with --files0-from");
  }
  if (paths.empty() && !line.has_files0_from) {
    return Usage(json
                     ? "--json needs at least one DIR"
                     : "no DIR given (run zemb without arguments to be asked)");
  }
  if (all) line.no_ignore = line.binary = true;
  // -P and -L: the last one given wins, as in du and find.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "-L") line.no_follow = false;
    if (arg == "-P" || arg == "--no-follow") line.no_follow = true;
  }
  line.action =
      json ? CommandLine::Action::kJson : CommandLine::Action::kReport;
  for (std::string& path : paths)
    line.paths.push_back(Unshield(std::move(path)));
  for (std::string& glob : line.excludes) glob = Unshield(std::move(glob));
  for (std::string& glob : line.exclude_dirs) glob = Unshield(std::move(glob));
  line.files0_from = Unshield(std::move(line.files0_from));
  // Each EXT as the report keys it: "c", ".c" and "*.c" are ".c".
  auto keys = [](const std::vector<std::string>& lists) {
    std::vector<std::string> out;
    for (const std::string& shielded : lists) {
      const std::string list = Unshield(shielded);
      for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        std::string ext = list.substr(start, comma - start);
        if (!ext.empty() && ext[0] == '*') ext.erase(0, 1);
        if (!ext.empty() && ext[0] != '.') ext.insert(0, 1, '.');
        out.push_back(std::move(ext));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    return out;
  };
  line.include_exts = keys(include_exts);
  line.exclude_exts = keys(exclude_exts);
  return line;
}

}  // namespace zemb
