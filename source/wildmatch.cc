#include "source/wildmatch.h"

#include <cctype>
#include <cstring>

namespace zemb {
namespace {

enum class Result {
  kMatch,
  kNoMatch,
  // No later start of the text can match either: the text ran out.
  kAbortAll,
  // No later start can match before the next "/": an enclosing "**" may
  // still try past it.
  kAbortToDoubleStar,
};

// The character classes Git knows inside brackets ("[[:alpha:]]"), in the
// C locale as Git tests them.
bool InClass(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return std::isxdigit(c);
  *known = false;
  return false;
}

// A bracket expression at |*p| (just past its "["), matched against |c|.
// Leaves |*p| past its "]". False in *valid when it is not closed (then the
// whole pattern fails, as in Git).
bool MatchBracket(std::string_view pattern, std::size_t* p, unsigned char c,
                  bool* valid) {
  std::size_t i = *p;
  *valid = true;
  bool negated = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negated = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  unsigned char previous = 0;  // the last single byte, for a range
  bool have_previous = false;
  for (;; first = false) {
    if (i >= pattern.size()) {
      *valid = false;
      return false;
    }
    unsigned char pc = static_cast<unsigned char>(pattern[i]);
    if (pc == ']' && !first) {
      ++i;
      break;
    }
    if (pc == '\\') {
      if (++i >= pattern.size()) {
        *valid = false;
        return false;
      }
      pc = static_cast<unsigned char>(pattern[i]);
      if (c == pc) matched = true;
      previous = pc;
      have_previous = true;
      ++i;
      continue;
    }
    if (pc == '-' && have_previous && i + 1 < pattern.size() &&
        pattern[i + 1] != ']') {
      unsigned char high = static_cast<unsigned char>(pattern[i + 1]);
      i += 2;
      if (high == '\\') {
        if (i >= pattern.size()) {
          *valid = false;
          return false;
        }
        high = static_cast<unsigned char>(pattern[i++]);
      }
      if (c >= previous && c <= high) matched = true;
      have_previous = false;
      continue;
    }
    if (pc == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t close = pattern.find(":]", i + 2);
      if (close == std::string_view::npos) {
        // No class after all: a plain "[".
        if (c == pc) matched = true;
        previous = pc;
        have_previous = true;
        ++i;
        continue;
      }
      bool known = false;
      if (InClass(pattern.substr(i + 2, close - i - 2), c, &known)) {
        matched = true;
      }
      if (!known) {
        *valid = false;
        return false;
      }
      i = close + 2;
      have_previous = false;
      continue;
    }
    if (c == pc) matched = true;
    previous = pc;
    have_previous = true;
    ++i;
  }
  *p = i;
  // A bracket never matches the folder separator.
  return c != '/' && matched != negated;
}

Result Match(std::string_view pattern, std::size_t p, std::string_view text,
             std::size_t t) {
  for (; p < pattern.size(); ++p, ++t) {
    const char pc = pattern[p];
    if (t >= text.size() && pc != '*') return Result::kAbortAll;
    switch (pc) {
      case '\\':
        if (++p >= pattern.size()) return Result::kNoMatch;
        if (text[t] != pattern[p]) return Result::kNoMatch;
        break;
      case '?':
        if (text[t] == '/') return Result::kNoMatch;
        break;
      case '[': {
        std::size_t q = p + 1;
        bool valid = true;
        const bool hit =
            MatchBracket(pattern, &q, static_cast<unsigned char>(text[t]), &valid);
        if (!valid) return Result::kAbortAll;
        if (!hit) return Result::kNoMatch;
        p = q - 1;
        break;
      }
      case '*': {
        const std::size_t stars_at = p;
        while (p + 1 < pattern.size() && pattern[p + 1] == '*') ++p;
        const std::size_t after = p + 1;  // the pattern past the stars
        bool cross = false;                // may the stars match "/"?
        if (p > stars_at) {
          const bool slash_before = stars_at == 0 || pattern[stars_at - 1] == '/';
          const bool slash_after =
              after == pattern.size() || pattern[after] == '/';
          if (slash_before && slash_after) {
            // "**/" may stand for no folder at all.
            if (after < pattern.size() &&
                Match(pattern, after + 1, text, t) == Result::kMatch) {
              return Result::kMatch;
            }
            cross = true;
          }
        }
        if (after == pattern.size()) {
          if (cross) return Result::kMatch;
          return text.find('/', t) == std::string_view::npos ? Result::kMatch
                                                             : Result::kNoMatch;
        }
        for (;; ++t) {
          if (t > text.size()) return Result::kAbortAll;
          const Result r = Match(pattern, after, text, t);
          if (r != Result::kNoMatch &&
              (!cross || r != Result::kAbortToDoubleStar)) {
            return r;
          }
          if (t >= text.size()) return Result::kAbortAll;
          if (!cross && text[t] == '/') return Result::kAbortToDoubleStar;
        }
      }
      default:
        if (text[t] != pc) return Result::kNoMatch;
        break;
    }
  }
  return t == text.size() ? Result::kMatch : Result::kNoMatch;
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text) {
  return Match(pattern, 0, text, 0) == Result::kMatch;
}

bool IsLiteralPattern(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") == std::string_view::npos;
}

}  // namespace zemb
