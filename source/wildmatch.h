// WildMatch: Git's pattern matching of paths, as its ignore files and
// pathspecs use it (gitignore(5), "PATTERN FORMAT").
//
// Byte for byte, case-sensitive, and path-aware: "*", "?" and "[...]"
// never match a "/"; "**" matches across folders where it stands between
// slashes or at an end ("**/x", "x/**", "a/**/b": zero or more folders
// there), and elsewhere is a plain "*". A backslash takes the next byte
// literally; a pattern ending in a lone backslash matches nothing.

#ifndef ZEMB_SOURCE_WILDMATCH_H_
#define ZEMB_SOURCE_WILDMATCH_H_

#include <string_view>

namespace zemb {

// Whether |pattern| matches all of |text| (a path whose components are
// joined by "/"). Backtracking is bounded as Git bounds it: a failed "*"
// that reached the end of |text| fails the whole match at once.
bool WildMatch(std::string_view pattern, std::string_view text);

// Whether |pattern| holds no byte that WildMatch treats specially, so that
// it matches only the text equal to it.
bool IsLiteralPattern(std::string_view pattern);

}  // namespace zemb

#endif  // ZEMB_SOURCE_WILDMATCH_H_
