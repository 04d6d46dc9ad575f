// The Git config file format as far as zemb reads it (git-config(1),
// "CONFIGURATION FILE"): sections, subsections and "name = value" lines,
// quotes and escapes, comments. What is not taken apart with certainty (a
// line continued on the next, an escape Git does not know) stops the read
// with a reason, so that callers may decline rather than guess.

#ifndef ZEMB_SOURCE_GIT_CONFIG_H_
#define ZEMB_SOURCE_GIT_CONFIG_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zemb::native_git {

struct ConfigEntry {
  std::string_view section;  // lowercase ("core")
  bool has_subsection = false;
  std::string_view key;      // lowercase ("excludesfile")
  std::string_view value;    // unquoted and unescaped
  bool has_value = false;    // "name" alone is a boolean true
  bool quoted = false;       // the value had quotes in it
};

// Calls |visit| with each entry of the config |text| in order. False, with
// *why, at the first line not read here with certainty; a false return
// from |visit| stops the read (then true).
bool ForEachConfigEntry(std::string_view text,
                        const std::function<bool(const ConfigEntry&)>& visit,
                        std::string* why);

// The last value of |section|.|key| (lowercase, no subsection) in |text|;
// none when it is not set there or the text is not read with certainty.
std::optional<std::string> ConfigString(std::string_view text,
                                        std::string_view section,
                                        std::string_view key);

// Does the repository config |text| leave the repository as its place
// says it is? False, with *why, when it sets core.worktree, a core.bare
// that is not false, a repository format or extensions (but
// worktreeConfig, told in *worktree_config when not null), includes, or
// has a line this reader does not take apart with certainty.
bool ConfigIsPlain(std::string_view text, std::string* why,
                   bool* worktree_config = nullptr);

}  // namespace zemb::native_git

#endif  // ZEMB_SOURCE_GIT_CONFIG_H_
