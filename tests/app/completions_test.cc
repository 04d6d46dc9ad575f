// The shell completions made from the option table load in each shell and
// offer every option of the table, and the values of those that take one.

#include "app/completions.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "app/command_line.h"
#include "gtest/gtest.h"

namespace zemb {
namespace {

// Starts the real shells on the completion files in kDir and compares what they offer with
// OptionTable(), so an option that is in the table but not in a completion file fails by name.
// RunShell brings back a shell's output and status, and Have lets a test skip when its shell is
// not installed. The last test needs no shell, as it asks CompletionScript directly.
const std::string kDir = ZEMB_COMPLETIONS_DIR;

// What |shell| -c |script| writes on standard output ("" when it cannot
// run), and whether it exited with 0.
std::string RunShell(const std::string& shell, const std::string& script,
                     bool* ok) {
  // The single quotes keep sh from expanding $ and double quotes meant for |shell|, so neither
  // |script| nor kDir may hold a single quote.
  const std::string command = shell + " -c '" + script + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    *ok = false;
    return out;
  }
  char buffer[4096];
  for (std::size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  *ok = ::pclose(pipe) == 0;
  return out;
}

// Looks in these two directories only, while RunShell finds the shell through PATH.
bool Have(const std::string& shell) {
  return ::access(("/bin/" + shell).c_str(), X_OK) == 0 ||
         ::access(("/usr/bin/" + shell).c_str(), X_OK) == 0;
}

TEST(CompletionsTest, BashLoadsAndOffersEveryOptionAndValue) {
  if (!Have("bash")) GTEST_SKIP() << "no bash";
  bool ok = false;
  // Sets by hand what bash sets on Tab: COMP_CWORD is the index in COMP_WORDS of the word to
  // complete, so 3 is the "l" after "--sort" and "=". printf repeats its format for each reply,
  // and prints "[]" once when there is none.
  std::string out = RunShell(
      "bash",
      "source " + kDir + "/zemb; complete -p zemb;"
      " COMP_WORDS=(zemb -); COMP_CWORD=1; _zemb; printf \"[%s]\" \"${COMPREPLY[@]}\"; echo;"
      " COMP_WORDS=(zemb --sort = l); COMP_CWORD=3; _zemb; printf \"[%s]\" \"${COMPREPLY[@]}\"; echo;"
      " COMP_WORDS=(zemb --format \"\"); COMP_CWORD=2; _zemb; printf \"[%s]\" \"${COMPREPLY[@]}\"; echo;"
      " COMP_WORDS=(zemb -- -); COMP_CWORD=2; _zemb; printf \"[%s]\" \"${COMPREPLY[@]}\"; echo",
      &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(out.rfind("complete -o filenames -F _zemb zemb\n", 0), 0u) << out;
  const std::string options = out.substr(out.find('\n') + 1);
  for (const OptionSpec& option : OptionTable()) {
    EXPECT_NE(options.find("[--" + std::string(option.long_name) + "]"), std::string::npos)
        << option.long_name;
    if (option.short_name != '\0') {
      EXPECT_NE(options.find(std::string("[-") + option.short_name + "]"), std::string::npos);
    }
  }
  // The newlines make these the only replies: "l" leaves just "lines", and an empty word gets all
  // the formats.
  EXPECT_NE(out.find("\n[lines]\n[text][json][csv][tsv][markdown]\n"), std::string::npos) << out;
  // After "--" no option is offered.
  EXPECT_EQ(out.substr(out.size() - 3), "[]\n") << out;
}

TEST(CompletionsTest, ZshCompinitFindsItWithEveryOption) {
  if (!Have("zsh")) GTEST_SKIP() << "no zsh";
  bool ok = false;
  // -f skips the startup files and -D writes no dump file. autoload +X loads _zemb without running
  // it, so the options are looked up in the printed function body.
  std::string out = RunShell(
      "zsh -f",
      "fpath=(" + kDir + " $fpath); autoload -Uz compinit; compinit -u -D;"
      " print -r -- comps=${_comps[zemb]}; autoload +X _zemb; functions _zemb",
      &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(out.rfind("comps=_zemb\n", 0), 0u) << out;
  for (const OptionSpec& option : OptionTable()) {
    EXPECT_NE(out.find("'*--" + std::string(option.long_name)), std::string::npos)
        << option.long_name << out;
  }
  EXPECT_NE(out.find(":KEY:(ext files lines bytes)"), std::string::npos) << out;
}

TEST(CompletionsTest, FishOffersEveryOption) {
  if (!Have("fish")) GTEST_SKIP() << "no fish";
  bool ok = false;
  std::string out = RunShell(
      "fish", "source " + kDir + "/zemb.fish; complete -C\"zemb --\"; complete -C\"zemb --format=\"",
      &ok);
  ASSERT_TRUE(ok) << out;
  for (const OptionSpec& option : OptionTable()) {
    // fish puts a tab between a candidate and its description, so a longer option with the same
    // start does not match.
    EXPECT_NE(out.find("--" + std::string(option.long_name) + "\t"), std::string::npos)
        << option.long_name << out;
  }
  EXPECT_NE(out.find("--format=markdown"), std::string::npos) << out;
}

TEST(CompletionsTest, OnlyTheThreeShells) {
  EXPECT_EQ(CompletionScript("tcsh"), "");
  for (const char* shell : {"bash", "zsh", "fish"}) {
    EXPECT_NE(CompletionScript(shell), "") << shell;
  }
}

}  // namespace
}  // namespace zemb
