/*
 * Reads Git config text line by line and hands each section header and each key to a callback,
 * giving up at the first line it cannot parse. ForEachConfigEntry does the walking and keeps the
 * current section between lines; ParseSectionHeader and ParseValue take a line apart. ConfigString
 * and ConfigIsPlain are visitors on top of it: one looks a key up, the other searches for settings
 * that rule the repository out. A visitor that stops early still gets true back, so it has to
 * carry its own verdict out.
 */
#include "source/git_config.h"

namespace zemb::native_git {
namespace {

// Sets the reason and returns false, so that a caller can decline in one return statement. |why|
// must not be null.
bool Decline(std::string* why, std::string reason) {
  *why = std::move(reason);
  return false;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}


bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string Lower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

std::string_view TrimLeftBlank(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

// The value after "=": quotes and escapes taken out, a comment cut off,
// blanks around it dropped. False for what is not read here with
// certainty: a line continued on the next, an open quote, an escape git
// does not know.
bool ParseValue(std::string_view raw, std::string* value, bool* quoted) {
  value->clear();
  *quoted = false;
  bool in_quotes = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Tested only outside quotes, so "a#b" in quotes keeps its # while a bare a#b ends at a.
    if (!in_quotes && (c == '#' || c == ';')) break;
    if (c == '\\') {
      // A backslash with nothing after it would continue the value on the next line, which this
      // reader never joins.
      if (++i == raw.size()) return false;
      switch (raw[i]) {
        case '\\':
        case '"':
          value->push_back(raw[i]);
          break;
        case 'n':
          value->push_back('\n');
          break;
        case 't':
          value->push_back('\t');
          break;
        case 'b':
          value->push_back('\b');
          break;
        default:
          return false;
      }
      continue;
    }
    if (c == '"') {
      in_quotes = !in_quotes;
      *quoted = true;
      continue;
    }
    value->push_back(c);
  }
  if (in_quotes) return false;
  std::string_view trimmed = TrimRight(TrimLeftBlank(*value));
  *value = std::string(trimmed);
  return true;
}

// Reads a section header at the start of |*line| ("[core]",
// '[remote "origin"]', the old "[branch.main]"); leaves in |*line| what
// follows the "]".
bool ParseSectionHeader(std::string_view* line, std::string* section,
                        bool* has_subsection) {
  std::string_view s = line->substr(1);
  std::size_t i = 0;
  // Dots are taken as part of the name here so that the old form can be split below: "branch.main"
  // becomes section "branch" with has_subsection set. The subsection's own name is not kept in
  // either form.
  while (i < s.size() && (IsAsciiAlpha(s[i]) || IsAsciiDigit(s[i]) ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  std::string name = Lower(s.substr(0, i));
  *has_subsection = false;
  std::size_t dot = name.find('.');
  if (dot != std::string::npos) {
    *has_subsection = true;
    name.erase(dot);
  }
  if (name.empty()) return false;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == '"') {
    *has_subsection = true;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      // Steps over the escaped character, so that the \" in [remote "a\"b"] does not close the
      // name. After a trailing backslash |i| can end one past the size, hence the >= in the test
      // that follows.
      if (s[i] == '\\') ++i;
    }
    if (i >= s.size()) return false;
    ++i;
  }
  if (i >= s.size() || s[i] != ']') return false;
  *section = name;
  *line = s.substr(i + 1);
  return true;
}

// An empty value counts as false, but a key without "=" is true and also has an empty value, so
// callers must look at has_value first.
bool IsFalse(const std::string& value) {
  std::string v = Lower(value);
  return v == "false" || v == "no" || v == "off" || v == "0" || v.empty();
}

}  // namespace

bool ForEachConfigEntry(std::string_view text,
                        const std::function<bool(const ConfigEntry&)>& visit,
                        std::string* why) {
  std::string section;
  bool has_subsection = false;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Lines may end in CRLF. A "\r" left on would make a key without a value, such as "bare", look
    // as if something other than "=" followed it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimLeftBlank(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (!ParseSectionHeader(&line, &section, &has_subsection)) {
        return Decline(why, "a config section header not read here");
      }
      // A section header alone is an entry without a key, so that callers
      // see includes and extensions even when empty.
      ConfigEntry header;
      header.section = section;
      header.has_subsection = has_subsection;
      if (!visit(header)) return true;
      line = TrimLeftBlank(line);
      // An entry may follow its header on the same line, as in "[core] bare = false"; what is left
      // then goes through the key parsing below.
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    }
    // name [= value]
    std::size_t i = 0;
    if (line.empty() || !IsAsciiAlpha(line[0])) {
      return Decline(why, "a config line not read here");
    }
    while (i < line.size() &&
           (IsAsciiAlpha(line[i]) || IsAsciiDigit(line[i]) || line[i] == '-')) {
      ++i;
    }
    const std::string key = Lower(line.substr(0, i));
    std::string_view rest = TrimLeftBlank(line.substr(i));
    std::string value;
    ConfigEntry entry;
    if (!rest.empty()) {
      // After the key only "=" may come. A key followed by a comment or by other text is declined
      // too.
      if (rest[0] != '=' || !ParseValue(rest.substr(1), &value, &entry.quoted)) {
        return Decline(why, "a config line not read here");
      }
      entry.has_value = true;
    }
    if (section.empty()) {
      return Decline(why, "a config entry outside any section");
    }
    // The views in |entry| point into strings local to this function, so they hold only during the
    // visit; a visitor that keeps one must copy it.
    entry.section = section;
    entry.has_subsection = has_subsection;
    entry.key = key;
    entry.value = value;
    if (!visit(entry)) return true;
  }
  return true;
}

std::optional<std::string> ConfigString(std::string_view text,
                                        std::string_view section,
                                        std::string_view key) {
  std::optional<std::string> found;
  std::string why;
  const bool read = ForEachConfigEntry(
      text,
      [&](const ConfigEntry& entry) {
        if (entry.section == section && !entry.has_subsection &&
            entry.key == key && entry.has_value) {
          // Overwritten at each match, so the last one wins. A later bare key without "=" leaves
          // the earlier value in place.
          found = std::string(entry.value);
        }
        return true;
      },
      &why);
  // A value found before the unreadable line is dropped as well, since a later line might have
  // changed it.
  if (!read) return std::nullopt;
  return found;
}

bool ConfigIsPlain(std::string_view text, std::string* why,
                   bool* worktree_config) {
  std::string problem;
  const bool read = ForEachConfigEntry(
      text,
      [&](const ConfigEntry& entry) {
        // An empty key marks a section header. Includes are refused at the header, whether or not
        // a path follows, because the included files could set anything checked here.
        if (entry.key.empty()) {
          if (entry.section == "include" || entry.section == "includeif") {
            problem = "the config includes other files";
          }
          return problem.empty();
        }
        // Of the extensions, only worktreeConfig (which sparse-checkout
        // sets) leaves the repository as it is; the caller then reads
        // config.worktree too.
        if (entry.section == "extensions") {
          if (entry.key == "worktreeconfig" && !entry.has_subsection) {
            if (worktree_config != nullptr) {
              *worktree_config = !entry.has_value || !IsFalse(std::string(entry.value));
            }
            return true;
          }
          problem = "the config sets repository extensions";
          return false;
        }
        // The same key under a subsection, as in [core "x"], is a different setting and is let
        // through.
        if (entry.section != "core" || entry.has_subsection) return true;
        const std::string value(entry.value);
        if (entry.key == "worktree") {
          // The first offending line decides: "bare = true" is declined even when "bare = false"
          // comes later. A quoted "false" is declined as well.
          problem = "the config sets core.worktree";
        } else if (entry.key == "bare" &&
                   (!entry.has_value || entry.quoted || !IsFalse(value))) {
          problem = "the config sets core.bare";
        } else if (entry.key == "repositoryformatversion" &&
                   (entry.quoted || (value != "0" && value != "1"))) {
          problem = "the config sets repository format version " + value;
        }
        return problem.empty();
      },
      why);
  if (!read) return false;
  // A visitor that stopped on a problem still makes the read return true, so the problem has to be
  // checked apart from |read|. When the read itself failed, |why| is already set.
  if (!problem.empty()) return Decline(why, problem);
  return true;
}

}  // namespace zemb::native_git
