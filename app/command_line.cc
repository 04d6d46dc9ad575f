/*
 * Turns the arguments into one CommandLine that says whether to hold the dialogue, report, or
 * print something and exit. ParseCommandLine finds each option's row in kOptions and calls the
 * row's function, which writes into the CommandLine being built and returns a problem text, empty
 * when there is none. The first problem ends the parse through Usage, which drops all that was
 * gathered and returns an error with status 2. Checks on operands and options together wait until
 * the loop is over, since the two may come in any order. OptionHelp lays out the same rows for the
 * help text.
 */
#include "app/command_line.h"

#include <array>

namespace zemb {
namespace {

constexpr std::string_view kUsage =
    "Usage: zemb [OPTION]... DIR...\n"
    "  or:  zemb\n"
    "Count the lines of every file below each DIR and report, per file\n"
    "extension, how many files, lines and bytes there are.\n"
    "\n"
    "With DIRs, print one report block per DIR, then a closing banner.\n"
    "Without arguments, ask for the directories on standard input\n"
    "(separated by commas), report them and wait for one more line.\n"
    "\n";

// Follows the option list in HelpText, hence the blank line at its start. Of the statuses listed
// here the parser itself sets only 0 and 2.
constexpr std::string_view kNotes =
    "\n"
    // What counts on a source tree (source/), in one block.
    "By default VCS folders (.git .hg .svn .bzr _darcs) and what .gitignore,\n"
    ".git/info/exclude, core.excludesFile and .ignore files leave out are\n"
    "not walked, and binary files (a NUL byte in their first 8000 bytes) are\n"
    "not counted; what was left out is said on standard error (in the JSON,\n"
    "as \"skipped\"). --git counts what the index tracks, ignored or not.\n"
    "An --exclude GLOB holding a / is matched against the path below DIR by\n"
    "Git's rules (a leading / anchors it, a trailing / means folders, **\n"
    "matches any folders); one without, against names. Globs follow the\n"
    "locale (LC_ALL, LC_CTYPE, LANG).\n"
    "\n"
    "Each DIR is taken exactly as given: it is not cut at commas, and blanks\n"
    "belong to it. Use -- before DIRs that begin with a dash.\n"
    "While a DIR takes long, a progress line shows on standard error when\n"
    "that is a terminal. Every message on standard error begins with\n"
    "'zemb: ' and names the path it is about.\n"
    "\n"
    "Example: zemb --languages --total src tests\n"
    "\n"
    "Exit status:\n"
    " 0    if OK,\n"
    " 1    if something could not be counted: a DIR that does not exist\n"
    "      (it still gets its line in the report) or is no directory, a\n"
    "      file or directory that cannot be read; each is on standard\n"
    "      error,\n"
    " 2    if the command line is wrong, or with --git if a DIR lies in no\n"
    "      Git work tree,\n"
    " 3    with --git, if the index of a DIR's repository cannot be read\n"
    "      (damaged: its checksum does not match, it is cut short),\n"
    " 130  if interrupted (Ctrl-C),\n"
    " 141  if standard output was closed before the report was written\n"
    "      (SIGPIPE, as the shell shows it).\n";

// Returns the value's problem for |option|, in the words --help uses.
std::string BadValue(std::string_view option, std::string_view value,
                     std::string_view choices) {
  // For option "sort" and value "size" this gives: invalid argument 'size' for '--sort' (one of:
  // ext, files, lines, bytes).
  std::string problem = "invalid argument '";
  problem.append(value).append("' for '--").append(option).append("'");
  problem.append(" (one of: ").append(choices).append(")");
  return problem;
}

// Looks |value| up by exact, case-sensitive comparison. *out is written only on a match, so a
// rejected value leaves the field as it was.
template <typename T, std::size_t N>
bool Choose(std::string_view value,
            const std::array<std::pair<std::string_view, T>, N>& names,
            T* out) {
  for (const auto& [name, item] : names) {
    if (name == value) {
      *out = item;
      return true;
    }
  }
  return false;
}

// The names stand in three places that must agree: here, in the row's choices (for the shells) and
// in its BadValue text. The array size must agree as well: one too large would leave an entry with
// an empty name, which an empty value would match.
constexpr std::array<std::pair<std::string_view, SortKey>, 4> kSortKeys = {{
    {"ext", SortKey::kExtension},
    {"files", SortKey::kFiles},
    {"lines", SortKey::kLines},
    {"bytes", SortKey::kBytes},
}};
constexpr std::array<std::pair<std::string_view, ReportFormat>, 5> kFormats = {{
    {"text", ReportFormat::kText},
    {"json", ReportFormat::kJson},
    {"csv", ReportFormat::kCsv},
    {"tsv", ReportFormat::kTsv},
    {"markdown", ReportFormat::kMarkdown},
}};

// Each EXT of the comma-separated |list| as the report keys it ("c", ".c"
// and "*.c" are ".c"; an empty EXT is the key of no extension), onto *keys.
void AddExtensionKeys(std::string_view list, std::vector<std::string>* keys) {
  // Runs once per comma and once more for the rest, so even an empty list adds one key. "c,*.h,"
  // adds ".c", ".h" and "": after the last comma |start| equals the length, where substr() still
  // yields an empty piece.
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    // Without a further comma, npos - start is more than what remains, and substr() stops at the
    // end of the list.
    std::string ext(list.substr(start, comma - start));
    // The star goes before the dot is checked; the other way round "*.c" would become ".*.c"
    // first.
    if (!ext.empty() && ext[0] == '*') ext.erase(0, 1);
    if (!ext.empty() && ext[0] != '.') ext.insert(0, 1, '.');
    keys->push_back(std::move(ext));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// --help and --version end the parse with their text.
std::string ShowHelp(CommandLine& line, std::string_view) {
  // kExit is what makes ParseCommandLine stop at this option, so that later arguments are not even
  // looked at.
  line.action = CommandLine::Action::kExit;
  line.out = HelpText();
  return "";
}
std::string ShowVersion(CommandLine& line, std::string_view) {
  line.action = CommandLine::Action::kExit;
  line.out = std::string("zemb ") + ZEMB_VERSION + "\n";
  return "";
}

// The options, in --help order. One row per option; the completions are
// generated from the same rows (app/completions.cc).
constexpr OptionSpec kOptions[] = {
    {'k', "keep-going", "", "",
     "warn about a file that cannot be opened or read\n"
     "and a directory that cannot be listed, count it 0\n"
     "and go on (the default); exit status 1",
     [](CommandLine& l, std::string_view) {
       // Already the default, so this only matters after an earlier --fail-fast: both write the
       // same field and the last one given wins.
       l.keep_going = true;
       return std::string();
     }},
    {'\0', "fail-fast", "", "",
     "stop at the first file or directory that cannot\n"
     "be read, as the dialogue does",
     [](CommandLine& l, std::string_view) {
       l.keep_going = false;
       return std::string();
     }},
    {'\0', "exclude", "GLOB", "",
     "neither count nor walk an entry whose name\n"
     "matches GLOB (shell pattern; repeatable)",
     [](CommandLine& l, std::string_view v) {
       l.excludes.emplace_back(v);
       return std::string();
     }},
    {'x', "one-file-system", "", "",
     "do not walk directories on other file systems\n"
     "than their DIR",
     [](CommandLine& l, std::string_view) {
       l.one_file_system = true;
       return std::string();
     }},
    {'\0', "git", "", "",
     "count only the files that the index of the Git\n"
     "repository holding DIR tracks",
     [](CommandLine& l, std::string_view) {
       l.git = true;
       return std::string();
     }},
    {'\0', "total", "", "", "end with one more block that sums all DIRs",
     [](CommandLine& l, std::string_view) {
       l.total = true;
       return std::string();
     }},
    {'\0', "by-file", "", "",
     "list the lines, bytes and path of each counted\n"
     "file under its DIR's block",
     [](CommandLine& l, std::string_view) {
       l.by_file = true;
       return std::string();
     }},
    // The language mode (source/language*.h, frontend/language_report.h).
    {'\0', "languages", "", "",
     "report per language (C, Python, Makefile, ...)\n"
     "the files, code, comment and blank lines, all\n"
     "lines and bytes; a file of no known language is\n"
     "\"Other\"; binary files are not counted",
     [](CommandLine& l, std::string_view) {
       l.languages = true;
       return std::string();
     }},
    // What counts on a source tree (source/): the way back from its
    // defaults, how links are taken, and path and extension filters.
    {'\0', "no-ignore", "", "", "walk VCS folders and ignored paths too",
     [](CommandLine& l, std::string_view) {
       l.no_ignore = true;
       return std::string();
     }},
    {'\0', "binary", "", "", "count binary files too",
     [](CommandLine& l, std::string_view) {
       l.binary = true;
       return std::string();
     }},
    {'a', "all", "", "",
     "both: count all that the dialogue counts",
     [](CommandLine& l, std::string_view) {
       // Sets the fields of --no-ignore and --binary. No option clears them again, so the order
       // among the three does not matter.
       l.no_ignore = l.binary = true;
       return std::string();
     }},
    // -P and -L: the last one given wins, as in du and find.
    {'P', "no-follow", "", "",
     "follow no symbolic link, to a folder or a file",
     [](CommandLine& l, std::string_view) {
       l.no_follow = true;
       return std::string();
     }},
    {'L', "follow", "", "", "follow symbolic links (the default)",
     [](CommandLine& l, std::string_view) {
       l.no_follow = false;
       return std::string();
     }},
    {'\0', "unique", "", "",
     "count each file (device and inode) once per DIR,\n"
     "whatever its links and hard links, as du does",
     [](CommandLine& l, std::string_view) {
       l.unique = true;
       return std::string();
     }},
    {'\0', "files0-from", "F", "",
     "count the NUL-separated FILEs and DIRs listed in\n"
     "F (- for standard input) instead of operands",
     [](CommandLine& l, std::string_view v) {
       l.files0_from = std::string(v);
       // Kept apart from the name, so that "--files0-from=" with an empty name still counts as
       // given in the checks after the parse. When the option is repeated, the last F replaces the
       // earlier one.
       l.has_files0_from = true;
       return std::string();
     }},
    {'\0', "exclude-dir", "GLOB", "",
     "like --exclude, for folders only (repeatable)",
     [](CommandLine& l, std::string_view v) {
       l.exclude_dirs.emplace_back(v);
       return std::string();
     }},
    {'\0', "include-ext", "EXT[,EXT...]", "",
     "count only files of these extensions",
     [](CommandLine& l, std::string_view v) {
       AddExtensionKeys(v, &l.include_exts);
       return std::string();
     }},
    {'\0', "exclude-ext", "EXT[,EXT...]", "",
     "do not count files of these extensions (EXT as\n"
     "the report keys them: c, .c and *.c are all\n"
     "\".c\"; an empty EXT, no extension)",
     [](CommandLine& l, std::string_view v) {
       AddExtensionKeys(v, &l.exclude_exts);
       return std::string();
     }},
    {'j', "threads", "N", "",
     "walk on N threads (default: every processor)",
     [](CommandLine& l, std::string_view v) {
       int n = 0;
       for (char c : v) {
         // The bound is tested before each further digit, so n is at most 4096 here and n * 10 + 9
         // at most 40969: no number, however long, overflows. "99999" stops at its fifth digit,
         // with n at 9999.
         if (c < '0' || c > '9' || n > 4096) {
           n = 0;
           break;
         }
         n = n * 10 + (c - '0');
       }
       // Zero stands for every bad input: an empty value, a sign or letter, a number cut off
       // above, or a plain 0. "4097" passes the loop, as its last digit is added to 409, and is
       // caught by the upper bound here.
       if (n < 1 || n > 4096) {
         return std::string(
             "option '--threads' (-j) takes a number from 1 to 4096");
       }
       // Only 1 to 4096 gets this far; the field's 0, every processor, is what remains when the
       // option is not given.
       l.threads = n;
       return std::string();
     }},
    {'\0', "sort", "KEY", "ext files lines bytes",
     "order the rows by KEY: ext (the default), or\n"
     "files, lines or bytes, largest first (ties by\n"
     "extension); --by-file lists by lines or bytes\n"
     "(else in walk order)",
     [](CommandLine& l, std::string_view v) {
       if (Choose(v, kSortKeys, &l.sort.key)) return std::string();
       return BadValue("sort", v, "ext, files, lines, bytes");
     }},
    {'r', "reverse", "", "", "reverse the order of rows and --by-file lists",
     [](CommandLine& l, std::string_view) {
       // Sets rather than toggles: giving -r twice still reverses once.
       l.sort.reverse = true;
       return std::string();
     }},
    {'\0', "format", "FORMAT", "text json csv tsv markdown",
     "write the report as text (the default), json,\n"
     "csv, tsv or markdown",
     [](CommandLine& l, std::string_view v) {
       if (Choose(v, kFormats, &l.format)) return std::string();
       return BadValue("format", v, "text, json, csv, tsv, markdown");
     }},
    {'\0', "json", "", "", "the same as --format=json",
     [](CommandLine& l, std::string_view) {
       // Shares its field with --format, so of "--json --format=csv" the last one, csv, holds.
       l.format = ReportFormat::kJson;
       return std::string();
     }},
    {'\0', "no-time", "", "",
     "leave out the time each DIR took, so that two\n"
     "reports can be compared",
     [](CommandLine& l, std::string_view) {
       l.show_time = false;
       return std::string();
     }},
    {'h', "help", "", "", "display this help and exit", ShowHelp},
    {'\0', "version", "", "", "output version information and exit",
     ShowVersion},
};

// Where the help text of each option begins, as GNU tools align it.
constexpr std::size_t kHelpColumn = 25;

// Builds the option part of --help, one entry per row in table order. The option's names fill the
// left column, and the help text starts at kHelpColumn, on the next line when the names are too
// long.
std::string OptionHelp() {
  std::string out;
  for (const OptionSpec& option : kOptions) {
    std::string head = "  ";
    if (option.short_name != '\0') {
      head.append("-").append(1, option.short_name).append(", ");
    } else {
      // As wide as "-k, ", so that the long names line up whether or not there is a short one.
      head.append("    ");
    }
    head.append("--").append(option.long_name);
    if (!option.value_name.empty()) head.append("=").append(option.value_name);
    out.append(head);
    // At least one blank must separate names and help. "      --exclude-dir=GLOB" is 24 characters
    // and just fits with one blank; "      --include-ext=EXT[,EXT...]" is 32, so its help starts
    // on a new line, indented by 25.
    if (head.size() + 1 > kHelpColumn) {
      out.append("\n").append(kHelpColumn, ' ');
    } else {
      out.append(kHelpColumn - head.size(), ' ');
    }
    std::string_view help = option.help;
    // Copies the help line by line. The last line, or the only one, has no "\n" and ends the loop;
    // each line after the first is indented two columns deeper than the first.
    for (;;) {
      std::size_t end = help.find('\n');
      out.append(help.substr(0, end)).append("\n");
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
      out.append(kHelpColumn + 2, ' ');
    }
  }
  return out;
}

// Starts from a fresh CommandLine, so no option or path parsed so far reaches the caller together
// with the error.
CommandLine Usage(const std::string& problem) {
  CommandLine line;
  line.action = CommandLine::Action::kExit;
  line.exit_status = 2;
  line.err = "zemb: " + problem + "\nTry 'zemb --help' for more information.\n";
  return line;
}

// Compares whole names, which is why an abbreviation such as "--lang" is not recognized. Null when
// there is no such row.
const OptionSpec* FindLong(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

const OptionSpec* FindShort(char name) {
  for (const OptionSpec& option : kOptions) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

}  // namespace

// The table is static and constant, so the span stays valid for the whole run.
std::span<const OptionSpec> OptionTable() { return kOptions; }

// Put together at the first call and kept; later calls return the same string, so the reference
// stays valid.
const std::string& HelpText() {
  static const std::string text =
      std::string(kUsage) + OptionHelp() + std::string(kNotes);
  return text;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  // The default action, kDialogue, is returned only here; any argument at all leads to a report, a
  // text or an error.
  if (args.empty()) return line;  // the dialogue
  bool verbatim = false;          // after "--"
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are DIRs too, being shorter than two characters.
    if (verbatim || arg.size() < 2 || arg[0] != '-') {
      line.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      verbatim = true;
      continue;
    }
    std::string problem;
    if (arg[1] == '-') {
      std::string_view name = std::string_view(arg).substr(2);
      const std::size_t eq = name.find('=');
      // Without "=", eq is npos and substr() takes the whole name. "--sort=lines" looks up "sort".
      const OptionSpec* option = FindLong(name.substr(0, eq));
      if (option == nullptr) return Usage("unrecognized option '" + arg + "'");
      const std::string flag = "--" + std::string(option->long_name);
      std::string_view value;
      if (option->value_name.empty()) {
        if (eq != std::string_view::npos) {
          return Usage("option '" + flag + "' doesn't allow an argument");
        }
      } else if (eq != std::string_view::npos) {
        // An empty value after "=" is a value: "--exclude=" passes "" on and does not take the
        // next argument.
        value = name.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Taken whatever it looks like, even "--" or another option; ++i keeps the loop from
        // reading it again as an argument of its own.
        value = args[++i];
      } else {
        return Usage("option '" + flag + "' requires an argument");
      }
      problem = option->apply(line, value);
    } else {
      // A bundle of short options; one that takes a value takes the rest
      // of the bundle, or else the next argument.
      for (std::size_t j = 1; j < arg.size() && problem.empty(); ++j) {
        const OptionSpec* option = FindShort(arg[j]);
        if (option == nullptr) {
          return Usage("unrecognized option '-" + std::string(1, arg[j]) + "'");
        }
        if (option->value_name.empty()) {
          problem = option->apply(line, "");
        } else if (j + 1 < arg.size()) {
          problem = option->apply(line, std::string_view(arg).substr(j + 1));
          break;
        } else if (i + 1 < args.size()) {
          problem = option->apply(line, args[++i]);
        } else {
          return Usage("option '-" + std::string(1, arg[j]) +
                       "' requires an argument");
        }
        // What follows in the bundle is not looked at: "-hx" shows the help and never applies x.
        if (line.action == CommandLine::Action::kExit) break;
      }
    }
    if (!problem.empty()) return Usage(problem);
    // Only the text is carried over, so options and paths given before --help have no effect and
    // the status is 0. A wrong option before it has already ended the parse with status 2.
    if (line.action == CommandLine::Action::kExit) {
      CommandLine done;
      done.action = CommandLine::Action::kExit;
      done.out = std::move(line.out);
      return done;
    }
  }
  // Tested after the loop because the option may stand before, between or after the operands.
  if (line.has_files0_from && !line.paths.empty()) {
    // As du and wc: the list is all the operands there are.
    return Usage("extra operand '" + line.paths.front() +
                 "'\nfile operands cannot be combined with --files0-from");
  }
  if (line.paths.empty() && !line.has_files0_from) {
    // Options without a DIR, as in "zemb --total", are an error and do not start the dialogue. The
    // message follows the format in force at the end, so --format=json gets the one that names
    // --json.
    switch (line.format) {
      case ReportFormat::kText:
        return Usage("no DIR given (run zemb without arguments to be asked)");
      case ReportFormat::kJson:
        return Usage("--json needs at least one DIR");
      default:
        return Usage("--format needs at least one DIR");
    }
  }
  line.action = CommandLine::Action::kReport;
  return line;
}

}  // namespace zemb
