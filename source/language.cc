/*
 * Builds the language table from tab-separated text and finds the language of a path or of a "#!"
 * line. LanguageTable::Parse splits the text into rows, has ParseRow fill one Language from each,
 * and enters its extensions, file names and interpreters into three maps through Claim. An id is
 * the position in languages_, so entries must keep their order. Parsing stops at the first fault,
 * whose message travels up and gets the line number put in front. ByPath works on the name alone
 * and flags names without an extension, for which ByFirstLine can look at the content.
 */
#include "source/language.h"

#include <cstdio>
#include <cstdlib>

namespace zemb {

// source/languages.tsv, made into bytes by the build (embed_languages.cmake).
extern const char kLanguagesTsv[];
// Needed beside the array, whose declaration gives no bound, so sizeof cannot be applied to it
// here.
extern const std::size_t kLanguagesTsvSize;

namespace {

// Keeps empty parts: n separators give n + 1 parts, and empty text gives one. ParseRow's column
// count depends on this. The parts are views into |text| and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == text.npos ? end : end - start));
    if (end == text.npos) return parts;
    start = end + 1;
  }
}

// The blank-separated words of a column; "-" is none.
std::vector<std::string> Words(std::string_view column) {
  std::vector<std::string> words;
  if (column == "-") return words;
  for (std::string_view word : Split(column, ' ')) {
    // Blanks in a row leave empty parts, which are dropped here.
    if (!word.empty()) words.emplace_back(word);
  }
  return words;
}

std::string_view LastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == path.npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8
    // sequences, pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Takes the place prefix off |marker|: "^^X", "^X", "~X".
MarkerPlace TakePlace(std::string* marker) {
  // The double prefix is tested first, or "^^X" would be read as "^" with the marker "^X". The
  // size tests leave at least one byte of marker, so a lone "^" or "~" is itself the marker.
  if (marker->size() > 2 && marker->compare(0, 2, "^^") == 0) {
    marker->erase(0, 2);
    return MarkerPlace::kColumnOne;
  }
  if (marker->size() > 1 &&
      (marker->front() == '^' || marker->front() == '~')) {
    const MarkerPlace place =
        marker->front() == '^' ? MarkerPlace::kFirst : MarkerPlace::kWordStart;
    marker->erase(0, 1);
    return place;
  }
  return MarkerPlace::kAnywhere;
}

// The longest marker the classifier looks ahead for (it keeps this many
// bytes of one block for the next).
constexpr std::size_t kLongestMarker = 16;

// Appends to the lists in |language|, so it needs a fresh one, and may leave it half filled on
// failure. Parse hands in a new local for each row and drops it on a fault.
bool ParseRow(std::string_view row, Language* language, std::string* error) {
  const std::vector<std::string_view> columns = Split(row, '\t');
  if (columns.size() != 9) {
    *error = "9 columns separated by tabs expected, " +
             std::to_string(columns.size()) + " found";
    return false;
  }
  language->name = std::string(columns[0]);
  // "-" is the sign for an empty column, and "Other" is what Name returns for kOtherLanguage, so
  // neither can name a language.
  if (language->name.empty() || language->name == "-" ||
      language->name == "Other") {
    *error = "a language needs a name of its own";
    return false;
  }
  language->extensions = Words(columns[1]);
  language->file_names = Words(columns[2]);
  language->interpreters = Words(columns[3]);
  for (std::string marker : Words(columns[4])) {
    MarkerPlace place = TakePlace(&marker);
    language->line_comments.push_back(LineComment{marker, place});
  }
  const std::vector<std::string> block = Words(columns[5]);
  if (block.size() % 2 != 0) {
    *error = "block comments come in pairs: open close";
    return false;
  }
  for (std::size_t i = 0; i < block.size(); i += 2) {
    std::string open = block[i];
    std::string close = block[i + 1];
    const bool column_one = TakePlace(&open) == MarkerPlace::kColumnOne;
    // TakePlace is called on both markers for its side effect too: it strips the prefix, so that
    // "^^=begin" is stored as "=begin".
    if (column_one != (TakePlace(&close) == MarkerPlace::kColumnOne)) {
      *error =
          "both markers of a block comment are in the first column or neither";
      return false;
    }
    language->block_comments.push_back(BlockComment{open, close, column_one});
  }
  if (columns[6] != "yes" && columns[6] != "no") {
    *error = "nested is yes or no";
    return false;
  }
  language->nested = columns[6] == "yes";
  for (const std::string& spec : Words(columns[7])) {
    // Searches for the last colon so that the delimiter may contain one: "::e" is the delimiter
    // ":" with flag e. Nothing after the colon means no flags; a colon at the very start would
    // mean an empty delimiter.
    const std::size_t colon = spec.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      *error = "a string is DELIM:FLAGS: " + spec;
      return false;
    }
    StringSyntax syntax;
    syntax.open = spec.substr(0, colon);
    syntax.close = syntax.open;
    for (char flag : spec.substr(colon + 1)) {
      switch (flag) {
        case 'e':
          syntax.backslash_escapes = true;
          break;
        case 'b':
          syntax.backtick_escapes = true;
          break;
        case 'q':
          syntax.doubled = true;
          break;
        case 'm':
          syntax.multiline = true;
          break;
        case 'l':
          syntax.to_line_end = true;
          break;
        case 'd':
          syntax.docstring = true;
          break;
        case 'c':
          syntax.char_literal = true;
          break;
        case 'p':
          syntax.prefix = true;
          break;
        default:
          *error = std::string("unknown string flag '") + flag + "' in " + spec;
          return false;
      }
    }
    language->strings.push_back(syntax);
  }
  for (const std::string& feature : Words(columns[8])) {
    if (feature == "cpp-raw") {
      language->cpp_raw = true;
    } else if (feature == "rust-raw") {
      language->rust_raw = true;
    } else if (feature == "csharp-verbatim") {
      // Written out by hand because the strings column always makes the closing delimiter equal to
      // the opening one.
      StringSyntax verbatim;
      verbatim.open = "@\"";
      verbatim.close = "\"";
      verbatim.doubled = true;
      verbatim.multiline = true;
      language->strings.push_back(verbatim);
    } else if (feature.rfind("end=", 0) == 0 && feature.size() > 4 &&
               feature.size() - 4 <= kLongestMarker) {
      // The length was checked in the condition, as the loops at the end cover only comments and
      // strings. "end=__END__" stores "__END__".
      language->end_markers.push_back(feature.substr(4));
    } else if (feature == "line-splice") {
      language->line_splice = true;
    } else if (feature == "fixed-form") {
      language->fixed_form = true;
    } else if (feature.rfind("brackets=", 0) == 0 && feature.size() > 9) {
      language->brackets = true;
      // Skips the 9 bytes of "brackets=", so "brackets=--" gives the prefix "--".
      language->bracket_prefix = feature.substr(9);
    } else {
      *error = "unknown feature " + feature;
      return false;
    }
  }
  // Also true for an empty marker. The checks run last so that they see markers without their
  // place prefixes and include the string added by a feature.
  auto too_long = [](const std::string& marker) {
    return marker.empty() || marker.size() > kLongestMarker;
  };
  for (const LineComment& c : language->line_comments) {
    if (too_long(c.marker)) {
      *error = "a marker is 1 to 16 bytes long";
      return false;
    }
  }
  for (const BlockComment& c : language->block_comments) {
    if (too_long(c.open) || too_long(c.close)) {
      *error = "a marker is 1 to 16 bytes long";
      return false;
    }
  }
  for (const StringSyntax& s : language->strings) {
    if (too_long(s.open) || too_long(s.close)) {
      *error = "a marker is 1 to 16 bytes long";
      return false;
    }
  }
  return true;
}

// Adds |key| -> |id| to |map|, or says who has it already.
bool Claim(std::unordered_map<std::string, LanguageId>& map,
           const std::string& key, LanguageId id,
           const std::vector<Language>& languages, const char* what,
           std::string* error) {
  // emplace leaves an existing entry alone, so the first owner stays. The same key repeated under
  // the same id is accepted; only another language's claim is a fault.
  auto [it, added] = map.emplace(key, id);
  if (!added && it->second != id) {
    *error = std::string(what) + " " + key + " belongs to " +
             languages[it->second].name + " already";
    return false;
  }
  return true;
}

}  // namespace

bool LanguageTable::Parse(std::string_view text, LanguageTable* table,
                          std::string* error) {
  *table = LanguageTable();
  int line_number = 0;
  for (std::string_view row : Split(text, '\n')) {
    // Counted before the skip below, so blank and comment lines are included and the number fits
    // the text as an editor shows it.
    ++line_number;
    if (row.empty() || row.front() == '#') continue;
    const std::string where = "line " + std::to_string(line_number) + ": ";
    Language language;
    if (!ParseRow(row, &language, error)) {
      *error = where + *error;
      return false;
    }
    // Taken before the push, when the size is the index the new language is about to get.
    const auto id = static_cast<LanguageId>(table->languages_.size());
    if (table->Find(language.name) != kOtherLanguage) {
      *error = where + "the language " + language.name + " is there already";
      return false;
    }
    // Has to precede the claims: on a conflict Claim looks up the owner's name in this vector by
    // id.
    table->languages_.push_back(language);
    // Exact extensions first, so that "C" (C++) and "c" (C) both stand;
    // the lower-case copies are tried after them, so one that only
    // differs in case is left to the exact one.
    for (const std::string& extension : language.extensions) {
      if (!Claim(table->by_extension_, extension, id, table->languages_,
                 "the extension", error)) {
        *error = where + *error;
        return false;
      }
    }
    for (const std::string& name : language.file_names) {
      if (!Claim(table->by_file_name_, name, id, table->languages_,
                 "the file name", error)) {
        *error = where + *error;
        return false;
      }
    }
    for (const std::string& name : language.interpreters) {
      if (!Claim(table->by_interpreter_, name, id, table->languages_,
                 "the interpreter", error)) {
        *error = where + *error;
        return false;
      }
    }
  }
  if (table->languages_.empty()) {
    *error = "no language";
    return false;
  }
  return true;
}

const LanguageTable& LanguageTable::Builtin() {
  // Initialisation of a local static runs once even when several threads arrive together. The
  // table is never deleted, so references to it stay good while other static objects are being
  // destroyed.
  static const LanguageTable* const table = [] {
    auto* parsed = new LanguageTable();
    std::string error;
    if (!Parse(std::string_view(kLanguagesTsv, kLanguagesTsvSize), parsed,
               &error)) {
      // tests/source checks the table the build compiles in, so this only
      // ends a build whose tests were not run.
      std::fprintf(stderr, "zemb: source/languages.tsv: %s\n", error.c_str());
      std::abort();
    }
    return parsed;
  }();
  return *table;
}

std::string_view LanguageTable::Name(LanguageId id) const {
  // Covers kOtherLanguage, which is negative, and ids beyond this table. For a valid id the view
  // points into the table and lives no longer than it.
  if (id < 0 || static_cast<std::size_t>(id) >= languages_.size()) {
    return "Other";
  }
  return languages_[id].name;
}

LanguageId LanguageTable::Find(std::string_view name) const {
  for (std::size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i].name == name) return static_cast<LanguageId>(i);
  }
  return kOtherLanguage;
}

std::string_view DetectionExtension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == file_name.npos) return {};
  // Compares the first byte that is no dot with the last dot. For ".bashrc" these are 1 and 0, so
  // there is no extension; for ".x.y" they are 1 and 2, giving "y". A name of dots only yields
  // npos and is turned away as well.
  if (file_name.find_first_not_of('.') >= dot) return {};  // ".bashrc"
  return file_name.substr(dot + 1);
}

LanguageId LanguageTable::ByPath(std::string_view path,
                                 bool* by_content) const {
  *by_content = false;
  const std::string_view base = LastComponent(path);
  // Lookups by std::string: the maps are few and small, and a file name
  // is short enough to stay in the string's own buffer.
  std::string key(base);
  // The full name goes first, so a listed "CMakeLists.txt" would win over whatever "txt" stands
  // for. Case matters here, with no lower-case retry.
  if (auto it = by_file_name_.find(key); it != by_file_name_.end()) {
    return it->second;
  }
  const std::string_view extension = DetectionExtension(base);
  // A name ending in a dot, such as "notes.", arrives here too. An extension that is merely
  // unknown does not, and leaves |by_content| false.
  if (extension.empty()) {
    *by_content = true;
    return kOtherLanguage;
  }
  key.assign(extension);
  if (auto it = by_extension_.find(key); it != by_extension_.end()) {
    return it->second;
  }
  // Only the name's extension is lowered, not the table's keys: "PY" finds "py", but "c" never
  // finds an entry listed as "C".
  const std::string lower = Lower(extension);
  if (lower != key) {
    if (auto it = by_extension_.find(lower); it != by_extension_.end()) {
      // "x.H" is C++ by its exact entry; "x.PY" Python by its lower one.
      return it->second;
    }
  }
  return kOtherLanguage;
}

LanguageId LanguageTable::ByFirstLine(std::string_view line) const {
  if (line.size() < 2 || line[0] != '#' || line[1] != '!') {
    return kOtherLanguage;
  }
  line.remove_prefix(2);
  // |line| may run on into the file, and words from later lines must not be taken for the
  // interpreter.
  if (const std::size_t lf = line.find('\n'); lf != line.npos) {
    line = line.substr(0, lf);
  }
  std::vector<std::string_view> words;
  for (std::string_view word : Split(line, ' ')) {
    for (std::string_view part : Split(word, '\t')) {
      while (!part.empty() && part.back() == '\r') part.remove_suffix(1);
      // Dropping empty parts is what makes front() valid in the loop over the words below.
      if (!part.empty()) words.push_back(part);
    }
  }
  // "#!/usr/bin/env -S python3 -u": the first word after env that is not
  // an option or a variable.
  std::size_t i = 0;
  if (!words.empty() && LastComponent(words[0]) == "env") {
    i = 1;
    while (i < words.size() &&
           (words[i].front() == '-' || words[i].find('=') != words[i].npos)) {
      ++i;
    }
  }
  // Reached with i at the end when the line is a bare "#!", or when env is followed only by
  // options and variables.
  if (i >= words.size()) return kOtherLanguage;
  std::string name(LastComponent(words[i]));
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The full name is tried before any shortening, so an entry for "python3" is found ahead of
  // "python". Each turn that goes on removes at least one digit, so the loop ends.
  while (!name.empty()) {
    if (auto it = by_interpreter_.find(name); it != by_interpreter_.end()) {
      return it->second;
    }
    // "python3.11" -> "python3" -> "python"
    std::size_t end = name.size();
    while (end > 0 && is_digit(name[end - 1])) --end;
    // No trailing digits means nothing is left to strip. A name made only of digits shrinks to
    // empty instead and leaves through the loop condition.
    if (end == name.size()) return kOtherLanguage;
    if (end > 0 && name[end - 1] == '.') --end;
    name.resize(end);
  }
  return kOtherLanguage;
}

}  // namespace zemb
