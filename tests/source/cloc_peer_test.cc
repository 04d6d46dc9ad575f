// The classifier against cloc 1.96 (Debian's), run as a peer on the
// fixture table: each case as a file, counted by both. Blank lines are
// equal everywhere; code and comment lines are equal but for the cases
// below, each in a class of its own (docs/languages.md). Skipped where
// cloc, or that version of it, is not installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "source/language_scanner.h"
#include "tests/source/language_cases.h"
#include "tests/support/temp_tree.h"

namespace zemb {
namespace {

using testing::Counts;
using testing::kCases;

// An extension that both cloc and zemb read as the case's language.
const std::map<std::string, std::string> kExtension = {
    {"C", "c"}, {"C++", "cpp"}, {"C#", "cs"}, {"Objective-C", "m"},
    {"Java", "java"}, {"Kotlin", "kt"}, {"Scala", "scala"}, {"Groovy", "groovy"},
    {"JavaScript", "js"}, {"TypeScript", "ts"}, {"Python", "py"}, {"Ruby", "rb"},
    {"PHP", "php"}, {"Perl", "pm"}, {"Lua", "lua"}, {"R", "r"}, {"Julia", "jl"},
    {"Go", "go"}, {"Rust", "rs"}, {"Swift", "swift"}, {"Zig", "zig"},
    {"Dart", "dart"}, {"Haskell", "hs"}, {"OCaml", "ml"}, {"F#", "fs"},
    {"Elixir", "ex"}, {"Erlang", "erl"}, {"Clojure", "clj"}, {"Lisp", "lisp"},
    {"Scheme", "scm"}, {"Fortran", "f"}, {"Fortran Free Form", "f90"},
    {"Assembly", "asm"}, {"Shell", "sh"}, {"PowerShell", "ps1"}, {"SQL", "sql"},
    {"HTML", "html"}, {"CSS", "css"}, {"SCSS", "scss"}, {"XML", "xml"},
    {"YAML", "yaml"}, {"TOML", "toml"}, {"JSON", "json"}, {"INI", "ini"},
    {"Markdown", "md"}, {"reStructuredText", "rst"}, {"TeX", "tex"},
    {"Makefile", "mk"}, {"CMake", "cmake"}, {"Dockerfile", "dockerfile"},
    {"Protocol Buffers", "proto"}, {"Vim Script", "vim"}, {"Text", "txt"},
    {"Verilog", "v"}};

// The cases where cloc counts otherwise: the case's language and index
// among its language's cases, the class, and cloc's code and comment.
struct Difference {
  const char* language;
  int index;
  const char* why;
  std::int64_t code, comment;
};
const Difference kDifferences[] = {
    {"C++", 0, "a comment marker in a raw string", 5, 3},
    {"C#", 0, "a comment marker in a raw string", 4, 3},
    {"Java", 0, "a comment marker in a text block", 4, 3},
    {"Julia", 0, "a comment marker in a triple-quoted string", 5, 2},
    {"TOML", 0, "a comment marker in a multi-line string", 3, 2},
    {"Shell", 0, "a comment marker in a multi-line string", 4, 2},
    {"Kotlin", 0, "nested block comments", 5, 2},
    {"Scala", 0, "nested block comments", 5, 1},
    {"Rust", 0, "nested block comments", 7, 1},
    {"Haskell", 0, "nested block comments", 3, 1},
    {"F#", 0, "nested block comments", 3, 1},
    {"Dart", 0, "nested block comments", 4, 0},
    {"Lisp", 0, "#| |# block comments", 2, 1},
    {"Scheme", 0, "#| |# block comments", 2, 1},
    {"CMake", 0, "#[[ ]] bracket comments", 3, 3},
    {"Elixir", 0, "@doc heredocs are comments to cloc", 1, 4},
    {"Perl", 0, "POD is code to cloc", 6, 0},
    {"Markdown", 0, "HTML comments in Markdown", 1, 1},
    {"XML", 0, "the <?xml ?> declaration is a comment to cloc", 1, 3},
    {"INI", 0, "# comments in INI files", 3, 1},
    {"Fortran Free Form", 0, "free form has no first-column comments", 2, 2},
};

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  ::pclose(pipe);
  return out;
}

TEST(ClocPeerTest, FixtureTable) {
  const std::string cloc = ZEMB_CLOC;
  if (cloc.empty()) GTEST_SKIP() << "cloc is not installed";
  if (Output(cloc + " --version").find("1.96") != 0) GTEST_SKIP() << "not cloc 1.96";
  testing::ScopedTempTree tree;
  const LanguageScannerFactory factory;
  std::map<std::string, int> seen;
  std::map<std::string, std::pair<std::string, int>> files;  // -> case
  std::map<std::string, Counts> ours;
  for (const auto& c : kCases) {
    const int index = seen[c.language]++;
    const std::string name = "case" + std::to_string(files.size()) + "." +
                             kExtension.at(c.language);
    tree.File(name, c.text);
    files[name] = {c.language, index};
    ours[name] = c.expected;
  }
  nlohmann::json counted = nlohmann::json::parse(
      Output(cloc + " --by-file --json --skip-uniqueness --quiet '" + tree.root() + "'"));
  for (const auto& [name, which] : files) {
    SCOPED_TRACE(which.first + " case " + std::to_string(which.second));
    const std::string path = tree.Path(name);
    ASSERT_TRUE(counted.contains(path)) << "cloc did not count " << name;
    const nlohmann::json& theirs = counted[path];
    const Counts& mine = ours[name];
    EXPECT_EQ(theirs["blank"].get<std::int64_t>(), mine.blank);
    Counts expected = mine;
    for (const Difference& d : kDifferences) {
      if (which.first == d.language && which.second == d.index) {
        expected.code = d.code;
        expected.comment = d.comment;
      }
    }
    EXPECT_EQ(theirs["code"].get<std::int64_t>(), expected.code);
    EXPECT_EQ(theirs["comment"].get<std::int64_t>(), expected.comment);
  }
}

}  // namespace
}  // namespace zemb
