// The languages zemb tells apart, their comment and string syntax, and
// which language a file is in.
//
// The table is data: source/languages.tsv, compiled into the program (see
// source/CMakeLists.txt), read once on first use. Its header explains the
// columns; docs/languages.md the choices for ambiguous extensions.

#ifndef ZEMB_SOURCE_LANGUAGE_H_
#define ZEMB_SOURCE_LANGUAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zemb {

// Where on a line a marker counts.
enum class MarkerPlace : std::uint8_t {
  kAnywhere,   // "//"
  kFirst,      // "^X": first thing on the line, after white space
  kColumnOne,  // "^^X": in the first column
  kWordStart,  // "~X": after white space or at the start of the line
};

struct LineComment {
  std::string marker;
  MarkerPlace place = MarkerPlace::kAnywhere;
};

struct BlockComment {
  std::string open;
  std::string close;
  bool column_one = false;  // both markers in the first column ("^^=begin")
};

struct StringSyntax {
  std::string open;
  std::string close;               // the same as open but for C#'s @"...": "
  bool backslash_escapes = false;  // e
  bool backtick_escapes = false;   // b
  bool doubled = false;            // q: a doubled close is part of it
  bool multiline = false;          // m
  bool to_line_end = false;        // l: runs to the end of the line
  bool docstring = false;          // d: a comment when it opens a line
  bool char_literal = false;       // c: 'x' or '\...' only
  bool prefix = false;             // p: takes the next byte with it
};

struct Language {
  std::string name;
  std::vector<std::string> extensions;
  std::vector<std::string> file_names;
  std::vector<std::string> interpreters;
  std::vector<LineComment> line_comments;
  std::vector<BlockComment> block_comments;
  bool nested = false;
  std::vector<StringSyntax> strings;
  bool cpp_raw = false;        // R"x(...)x"
  bool rust_raw = false;       // r"..." r#"..."# br#"..."#
  bool fixed_form = false;     // Fortran: C, c, * or ! in column one
  bool line_splice = false;    // C: backslash-LF joins two lines
  // Perl's __END__: a line that starts with one ends the code; it and the
  // rest of the file are comment.
  std::vector<std::string> end_markers;
  std::string bracket_prefix;  // "--" (Lua), "#" (CMake): P[[ ]] comments
  bool brackets = false;       // [[ ]] / [=[ ]=] strings and P-comments
};

// The index of a language in a table; -1: none ("Other").
using LanguageId = std::int32_t;
constexpr LanguageId kOtherLanguage = -1;

// Immutable once built; safe to share between threads.
class LanguageTable final {
 public:
  // The table compiled into zemb.
  static const LanguageTable& Builtin();

  // Reads |text| in the format of source/languages.tsv. On a fault returns
  // false with *error naming the line and what is wrong; a language name,
  // extension, file name or interpreter given twice is one.
  static bool Parse(std::string_view text, LanguageTable* table,
                    std::string* error);

  const std::vector<Language>& languages() const { return languages_; }
  // "Other" for kOtherLanguage.
  std::string_view Name(LanguageId id) const;
  LanguageId Find(std::string_view name) const;

  // The language |path| names by its last component: a file name, then its
  // extension (exact, then lower case). kOtherLanguage when neither
  // matches; *by_content then says whether the file has no extension, so
  // that its first line may still tell (ByFirstLine).
  LanguageId ByPath(std::string_view path, bool* by_content) const;

  // The language of a "#!" first line (|line| from the start of the file,
  // up to its first LF or any prefix of the file holding it).
  LanguageId ByFirstLine(std::string_view line) const;

 private:
  std::vector<Language> languages_;
  std::unordered_map<std::string, LanguageId> by_extension_;
  std::unordered_map<std::string, LanguageId> by_file_name_;
  std::unordered_map<std::string, LanguageId> by_interpreter_;
};

// The extension of a file name (a path's last component) as detection sees
// it: after the last dot, when something other than dots comes before that
// dot (".bashrc" has none); empty when there is none.
std::string_view DetectionExtension(std::string_view file_name);

}  // namespace zemb

#endif  // ZEMB_SOURCE_LANGUAGE_H_
