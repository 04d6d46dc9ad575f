/*
 * Generates completion scripts from the option table. CompletionScript picks the builder for a
 * shell, and each builder walks OptionTable once, turns every row into that shell's syntax and
 * sets the result between fixed script text. Quoted and ZshDescription keep table text from ending
 * the quotes it is put in.
 */
#include "app/completions.h"

#include <initializer_list>

#include "app/command_line.h"

namespace zemb {
namespace {

// The pieces one after another (GCC 12 warns falsely, -Wrestrict, about
// a literal + std::string).
std::string Cat(std::initializer_list<std::string_view> pieces) {
  // The pieces are only views; temporaries such as Quoted(...) in a call's braces live until the
  // call is done, so copying them here is in time.
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

// The first line of an option's help: the one-line description shells show.
std::string_view Summary(const OptionSpec& option) {
  // A help text of one line has no "\n"; find() then gives npos and the whole text is taken.
  return option.help.substr(0, option.help.find('\n'));
}

// |text| inside single quotes of a POSIX shell or fish.
std::string Quoted(std::string_view text) {
  std::string out(1, '\'');
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quote opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Collects two things in one pass: all option names for a word that begins with a dash, and a case
// arm for each option that takes a value, such as "--threads|-j) return ;;".
std::string Bash() {
  std::string words;
  std::string values;
  for (const OptionSpec& option : OptionTable()) {
    if (option.short_name != '\0') words.append(" -").append(1, option.short_name);
    words.append(" --").append(option.long_name);
    if (option.value_name.empty()) continue;
    values.append("    --").append(option.long_name);
    if (option.short_name != '\0') values.append("|-").append(1, option.short_name);
    if (option.choices.empty()) {
      values.append(") return ;;\n");  // any value: nothing to offer
    } else {
      values.append(")\n      COMPREPLY=($(compgen -W ")
          .append(Quoted(option.choices))
          .append(" -- \"$cur\"))\n      return ;;\n");
    }
  }
  // Bash splits "--sort=li" into "--sort", "=" and "li", so when the previous word is "=" the
  // script looks one word further back for the option. Its loop reaches COMP_CWORD only if no "--"
  // came earlier, which the test after it relies on. The substr(1) drops the blank that each name
  // was added with.
  return Cat({"# bash completion for zemb; made from its option table.\n"
              "_zemb() {\n"
              "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
              "  local prev=${COMP_WORDS[COMP_CWORD-1]}\n"
              "  local i\n"
              "  # \"--sort=li\": bash cuts the word at \"=\".\n"
              "  if [[ $cur == = ]]; then\n"
              "    cur=\n"
              "  elif [[ $prev == = ]]; then\n"
              "    prev=${COMP_WORDS[COMP_CWORD-2]}\n"
              "  fi\n"
              "  case $prev in\n",
              values,
              "  esac\n"
              "  # After \"--\" every word is a DIR.\n"
              "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
              "    [[ ${COMP_WORDS[i]} == -- ]] && break\n"
              "  done\n"
              "  if [[ $i -eq $COMP_CWORD && $cur == -* ]]; then\n"
              "    COMPREPLY=($(compgen -W ",
              Quoted(std::string_view(words).substr(1)),
              " -- \"$cur\"))\n"
              "    return\n"
              "  fi\n"
              "  COMPREPLY=($(compgen -d -- \"$cur\"))\n"
              "}\n"
              "complete -o filenames -F _zemb zemb\n"});
}

// |text| inside the [description] of a zsh _arguments spec, itself in
// single quotes.
std::string ZshDescription(std::string_view text) {
  std::string out;
  for (char c : text) {
    // These characters have a meaning in a spec, so they get a backslash: "KEY: ext" becomes
    // "KEY\: ext". A quote is a matter for the shell and is handled as in Quoted.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out.push_back('\\');
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Zsh() {
  std::string specs;
  for (const OptionSpec& option : OptionTable()) {
    const std::string description = Cat({"[", ZshDescription(Summary(option)), "]"});
    std::string value;
    if (!option.value_name.empty()) {
      // A spec's value part is ":message:action". For --sort it is ":KEY:(ext files lines bytes)";
      // a single blank as the action tells zsh that a value is needed but there are none to offer.
      value = Cat({":", option.value_name, ":"});
      if (option.choices.empty()) {
        value.append(" ");
      } else {
        value.append(Cat({"(", option.choices, ")"}));
      }
    }
    // The "=" lets zsh accept the value after "=" or as the next word, the two forms the parser
    // takes.
    const std::string_view eq = option.value_name.empty() ? "" : "=";
    // Repeatable: every option may be given again (the last wins, or each
    // adds, as --exclude does).
    if (option.short_name != '\0') {
      // Needs its final NUL: the array becomes a string_view by way of a C string.
      const char short_name[] = {'-', option.short_name, '\0'};
      specs.append(Cat({"  '*", short_name, description, value, "' \\\n"}));
    }
    specs.append(Cat({"  '*--", option.long_name, eq, description, value, "' \\\n"}));
  }
  // Each spec ends in a backslash that continues the command; the DIR spec comes last and ends it.
  return Cat({"#compdef zemb\n"
              "# zsh completion for zemb; made from its option table.\n"
              "_arguments -s -S \\\n",
              specs, "  '*:DIR:_files -/'\n"});
}

std::string Fish() {
  std::string out = "# fish completion for zemb; made from its option table.\n";
  for (const OptionSpec& option : OptionTable()) {
    out.append("complete -c zemb");
    if (option.short_name != '\0') out.append(" -s ").push_back(option.short_name);
    out.append(" -l ").append(option.long_name);
    if (!option.value_name.empty()) {
      // With -r a value is required and fish may still offer files; -x also rules files out,
      // leaving just the choices.
      if (option.choices.empty()) {
        out.append(" -r");
      } else {
        out.append(" -x -a ").append(Quoted(option.choices));
      }
    }
    out.append(" -d ").append(Quoted(Summary(option))).append("\n");
  }
  // DIRs: directories only.
  out.append("complete -c zemb -f -a '(__fish_complete_directories)'\n");
  return out;
}

}  // namespace

// Shell names are matched exactly; a caller can tell an unknown shell by the empty result.
std::string CompletionScript(std::string_view shell) {
  if (shell == "bash") return Bash();
  if (shell == "zsh") return Zsh();
  if (shell == "fish") return Fish();
  return "";
}

}  // namespace zemb
