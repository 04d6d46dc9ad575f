// Code, comment and blank lines of one file in a known language, from its
// bytes fed in blocks of any size.
//
// A line is blank when it holds only white space (blank, tab, CR, VT, FF),
// a comment line when it holds comment and white space only, and code
// otherwise. A first line that starts with "#!" is code. Lines are those
// LineCounter counts: one per LF plus one for bytes after the last LF; so code
// + comment + blank is always that count.
//
// How: a vector pass marks, 64 bytes at a time, the bytes that can change
// what the classifier is in (LF, the first byte of a marker, a quote, an
// escape) and the bytes that are not white space; a small state machine
// then visits the marked bytes alone, and what lies between two of them is
// judged by one mask test. A marker that straddles two blocks is read once
// both are there: the last bytes of a block (at most 2 x 16) wait for the
// next one.

#ifndef ZEMB_SOURCE_LANGUAGE_CLASSIFIER_H_
#define ZEMB_SOURCE_LANGUAGE_CLASSIFIER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/language.h"
#include "source/language_masks.h"

namespace zemb {

// A language's syntax in the form the classifier walks. Immutable; shared
// by every classifier of the language.
class CompiledSyntax final {
 public:
  explicit CompiledSyntax(const Language& language);
  CompiledSyntax(const CompiledSyntax&) = delete;
  CompiledSyntax& operator=(const CompiledSyntax&) = delete;

  // A marker that may start at a byte in code.
  struct Token {
    enum Kind : std::uint8_t {
      kLineComment,
      kBlockComment,  // index: block_comments
      kString,        // index: strings
      kBracket,       // P[=*[ comment or [=*[ string
      kRustHash,      // r#"
      kRawQuote,      // " maybe opening R"x( or r"
    } kind;
    std::uint16_t index = 0;
    MarkerPlace place = MarkerPlace::kAnywhere;
    std::string text;
  };

  const Language& language;
  // Per byte value: the markers that may start with it, longest first.
  std::array<std::vector<Token>, 256> tokens;
  std::array<bool, 256> special{};  // the bytes the state machine visits
  // The same set as two 16-entry nibble tables for the vector pass: byte b
  // is special when lo[b & 15] & hi[b >> 4] is not 0 (exact for every set
  // of ASCII bytes: one bit per high nibble).
  alignas(16) std::array<std::uint8_t, 16> lo{};
  alignas(16) std::array<std::uint8_t, 16> hi{};
  // First-column markers (checked at the start of each line).
  std::vector<LineComment> column_one_line;
  std::vector<BlockComment> column_one_block;
  // Whether the start of a line can matter at all (first-column markers,
  // Fortran's fixed form): most languages skip the check.
  bool line_starts = false;
};

// The classifier of one file. Copyable state, no allocation per file after
// the first: Reset and reuse it.
class LanguageClassifier final {
 public:
  LanguageClassifier();

  // Starts a new file in the language of |syntax|, which must outlive
  // the file's classification.
  void Reset(const CompiledSyntax& syntax);
  // The file's next bytes.
  void Feed(const char* data, std::size_t size);
  // After the last bytes: the counts of the whole file.
  void Finish();

  std::int64_t code() const { return code_; }
  std::int64_t comment() const { return comment_; }
  std::int64_t blank() const { return blank_; }

  // Bytes a marker may need beyond the byte it starts at.
  static constexpr std::size_t kLookahead = 40;

 private:
  enum class Mode : std::uint8_t {
    kCode,
    kToLineEnd,    // a line comment, or a string to the line's end
    kDelimited,    // until closer_: a plain block comment, raw string, ...
    kNested,       // a nesting block comment, depth_ deep
    kString,       // strings_[string_]
    kColumnBlock,  // until a line starting with closer_ ("=end")
  };

  // Walks positions [begin, end) of |data|, reading ahead up to n bytes
  // (n - end >= kLookahead, or nothing follows the n bytes). Returns where
  // the next walk starts (>= end).
  std::size_t Walk(const char* data, std::size_t n, std::size_t begin,
                   std::size_t end);
  // The marked byte at |p|: returns the first position after what it
  // took (p + 1 when it changed nothing).
  std::size_t Visit(const char* data, std::size_t n, std::size_t p);
  std::size_t VisitCode(const char* data, std::size_t n, std::size_t p);
  // The LF at |p| (or the end of the file) ends the line.
  void EndLine(const char* data, std::size_t p);
  // At the start of a line at |p|: first-column markers.
  void LineStart(const char* data, std::size_t n, std::size_t p);
  // The byte |back| places before |p| (history across blocks).
  // data[i], or for i before the walk's start the bytes walked before it
  // (at most 32 back).
  unsigned char At(const char* data, std::ptrdiff_t i) const {
    if (i >= static_cast<std::ptrdiff_t>(walk_begin_)) {
      return static_cast<unsigned char>(data[i]);
    }
    return Before(i);
  }
  unsigned char Before(std::ptrdiff_t i) const;
  // Whether |text| is at |p| (within n bytes). Markers are short: a loop
  // beats a call of memcmp.
  static bool Matches(const char* data, std::size_t n, std::size_t p,
                      const std::string& text) {
    const std::size_t size = text.size();
    if (p + size > n) return false;
    for (std::size_t k = 0; k < size; ++k) {
      if (data[p + k] != text[k]) return false;
    }
    return true;
  }
  // Whether |closer| ends at |p| (its last byte there), after content_.
  bool EndsAt(const char* data, std::size_t p, const std::string& closer) const;
  // Without branches: the walk calls it between most visits.
  void MarkClass(bool comment) {
    line_comment_ |= comment;
    line_code_ |= !comment;
  }
  void MarkClassIf(bool visible, bool comment) {
    line_comment_ |= visible & comment;
    line_code_ |= visible & (!comment);
  }
  void Remember(const char* data, std::size_t begin, std::size_t end);

  const CompiledSyntax* syntax_ = nullptr;
  MaskFunction masks_;
  std::size_t walk_begin_ = 0;  // where the walk under way began in data
  Mode mode_ = Mode::kCode;
  bool mode_comment_ = false;  // what the current mode's bytes are
  std::uint16_t string_ = 0;
  int depth_ = 0;
  std::uint16_t nest_ = 0;  // kNested: which block comment
  std::string closer_;
  std::int64_t content_ = 0;  // stream offset where a closer may start
  bool line_code_ = false;
  bool line_comment_ = false;
  // The line before ended in a splice (backslash, LF): 1 of code, 2 of a
  // line comment; a white-space line after it is of the same kind.
  std::uint8_t spliced_ = 0;
  std::int64_t code_ = 0;
  std::int64_t comment_ = 0;
  std::int64_t blank_ = 0;
  // Stream offset of data[0] in the walk under way.
  std::int64_t base_ = 0;
  std::int64_t fed_ = 0;  // bytes fed so far
  char last_ = '\n';      // the last byte fed
  // The bytes before the walked data (the last ones walked), newest last.
  std::array<unsigned char, 32> history_{};
  std::string pending_;  // fed, not yet walked
  std::string joined_;   // pending_ and the start of the next block
  bool started_ = false;
};

}  // namespace zemb

#endif  // ZEMB_SOURCE_LANGUAGE_CLASSIFIER_H_
