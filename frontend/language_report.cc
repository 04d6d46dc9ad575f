/*
 * Counts code, comment and blank lines by language for a list of paths and turns the result into
 * text, JSON, CSV, TSV or Markdown. While a path is walked, an observer sums its scanned files by
 * group number; afterwards the sums become named rows in that path's tally, in name order with
 * Other last. The formatters leave the tallies unchanged: they sort copies, and merge the rows of
 * all paths by name when a total is wanted. They count on the incoming name order, since it
 * settles ties when rows are sorted by size.
 */
#include "frontend/language_report.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/extension_key.h"
#include "frontend/fixed_texts.h"
#include "frontend/float_text.h"
#include "frontend/report.h"
#include "frontend/report_order.h"
#include "frontend/report_writer.h"
#include "frontend/utf8.h"

namespace zemb {

// A single file comes in with files set to 1, so adding a file and adding a whole row are the same
// operation.
void LanguageCounts::Add(const LanguageCounts& other) {
  files += other.files;
  code += other.code;
  comment += other.comment;
  blank += other.blank;
  lines += other.lines;
  bytes += other.bytes;
}

namespace {

using Json = nlohmann::ordered_json;

// Rows by group while a path is walked; then in name order, Other last.
class LanguageSums {
 public:
  void Add(std::int32_t group, const LanguageCounts& counts) {
    // The entry is created the first time a group is met, so a language without files gets no row.
    sums_[group].Add(counts);
  }
  void Clear() { sums_.clear(); }
  std::vector<LanguageRow> Rows(const LanguageNames& names) const {
    std::vector<LanguageRow> rows;
    const LanguageCounts* other = nullptr;
    for (const auto& [group, counts] : sums_) {
      // A group outside the names is Other. One pointer is enough because the observer passes its
      // groups through Group, which folds all such numbers into -1, leaving at most one entry of
      // this kind.
      if (group < 0 || static_cast<std::size_t>(group) >= names.size()) {
        other = &counts;
        continue;
      }
      rows.push_back(LanguageRow{names[group], counts});
    }
    // The map is in group order, so the names are sorted here, byte by byte: C, then C++, then
    // Python. Other is added after the sort, or it would land among them.
    std::sort(rows.begin(), rows.end(),
              [](const LanguageRow& a, const LanguageRow& b) {
                return a.language < b.language;
              });
    if (other != nullptr) rows.push_back(LanguageRow{"Other", *other});
    return rows;
  }

 private:
  std::map<std::int32_t, LanguageCounts> sums_;
};

// Brings all numbers that stand for no language to one value: with three names, 0 to 2 stay as
// they are, while -5, 3 and 7 become -1.
std::int32_t Group(const ContentFacts& facts, const LanguageNames& names) {
  if (facts.group < 0 ||
      static_cast<std::size_t>(facts.group) >= names.size()) {
    return -1;
  }
  return facts.group;
}

// Each scanned file into the sums (and the list of files), missing
// directories and skipped items into the path's lists.
class LanguageObserver final : public WalkObserver {
 public:
  LanguageObserver(const LanguageNames& names,
                   const std::function<bool()>& interrupted,
                   CountWatcher* watcher)
      : names_(names), interrupted_(interrupted), watcher_(watcher) {}

  // Must be called before each walk. It drops the sums of the path before, and the stored pointer
  // holds only until the vector that owns the tally grows.
  void set_path(LanguagePathTally* tally, bool by_file) {
    tally_ = tally;
    by_file_ = by_file;
    sums_.Clear();
  }
  std::vector<LanguageRow> Rows() const { return sums_.Rows(names_); }

  Status OnScannedFile(std::string_view path, std::int64_t lines,
                       std::int64_t bytes, const ContentFacts& facts) override {
    // A file marked to be skipped raises the binary count and nothing else: it adds to no
    // language, is not listed and is not reported to the watcher.
    if (facts.skip) {
      ++tally_->binary;
      return Status();
    }
    const std::int32_t group = Group(facts, names_);
    // The values are matched to the struct's members by position, so they must keep its order; the
    // 1 is this file.
    LanguageCounts counts{1,           facts.code, facts.comment,
                          facts.blank, lines,      bytes};
    sums_.Add(group, counts);
    if (by_file_) {
      LanguageFile file{std::string(path), group < 0 ? "Other" : names_[group],
                        "", counts};
      // Only a file without a language keeps its extension key, which lets the reports tell one
      // kind of Other file from another.
      if (group < 0) file.extension = std::string(ExtensionKey(path));
      tally_->files.push_back(std::move(file));
    }
    if (watcher_ != nullptr) watcher_->FileCounted(path, bytes);
    return Status();
  }
  // Only a walk without a scanner calls it; TallyLanguages gives one.
  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    ContentFacts facts;
    // With no scan there is nothing to tell comments or blank lines by, so all lines go in as
    // code.
    facts.code = lines;
    return OnScannedFile(path, lines, bytes, facts);
  }
  Status OnMissingDirectory(std::string_view path) override {
    tally_->missing.emplace_back(path);
    return Status();
  }
  Status OnSkipped(std::string_view path, const Status& status) override {
    tally_->errors.push_back(SkippedItem{std::string(path), status});
    if (watcher_ != nullptr) watcher_->ItemSkipped(path, status);
    return Status();
  }
  bool InterruptRequested() override { return interrupted_ && interrupted_(); }

 private:
  const LanguageNames& names_;
  const std::function<bool()>& interrupted_;
  CountWatcher* watcher_;
  LanguagePathTally* tally_ = nullptr;
  bool by_file_ = false;
  LanguageSums sums_;
};

// The columns: name (18, on the left), files (8), code, comment, blank
// (10 each), lines (11), bytes (13): 80 in all. A longer value pushes the
// rest right.
constexpr std::size_t kWidths[] = {18, 8, 10, 10, 10, 11, 13};

void AppendLeft(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  // The width counts bytes. The test guards the unsigned subtraction, which would wrap to a huge
  // count for a text longer than its column.
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void AppendRight(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

// Takes one width per number, so |widths| must point at no fewer entries than there are numbers:
// six from kWidths + 1 for a row, five from kWidths + 2 for a file.
void AppendNumbers(std::string& out,
                   std::initializer_list<std::int64_t> numbers,
                   const std::size_t* widths) {
  for (std::int64_t n : numbers) AppendRight(out, std::to_string(n), *widths++);
}

std::string Row(std::string_view name, const LanguageCounts& c) {
  std::string out;
  AppendLeft(out, name, kWidths[0]);
  AppendNumbers(out, {c.files, c.code, c.comment, c.blank, c.lines, c.bytes},
                kWidths + 1);
  out.push_back('\n');
  return out;
}

std::string Block(std::string_view path, std::string_view directory,
                  const std::vector<LanguageRow>& rows, double seconds,
                  bool show_time) {
  std::string out = "\n";
  // The label ends in a blank and another is added, as the host's print would join the two items,
  // so two blanks stand between the colon and the path.
  out.append(texts::kPathLabel).append(" ").append(path).append("\n");
  out.append(texts::kDirectoryLabel).append(" ").append(directory).append("\n");
  out.append(texts::kDoubleRule).append("\n");
  AppendLeft(out, "Language", kWidths[0]);
  const char* const heads[] = {"Files", "Code",  "Comment",
                               "Blank", "Lines", "Bytes"};
  for (int i = 0; i < 6; ++i) AppendRight(out, heads[i], kWidths[i + 1]);
  out.append("\n").append(texts::kDoubleRule).append("\n");
  // The total is summed from the rows being written, so it does not depend on their order.
  LanguageCounts total;
  for (const LanguageRow& row : rows) {
    out.append(Row(row.language, row.counts));
    total.Add(row.counts);
  }
  out.append(texts::kSingleRule).append("\n");
  out.append(Row("Total", total));
  out.append(texts::kDoubleRule).append("\n");
  out.append(FormatTimeFooter(seconds, show_time));
  return out;
}

std::string FileLine(const LanguageFile& file) {
  std::string name = file.language;
  if (!file.extension.empty()) name.append(" ").append(file.extension);
  std::string out;
  // A single file needs no count of files, so its name takes that column as well, 18 + 8 = 26
  // wide, and its numbers stand under the block's headings from Code on. The path goes last, where
  // its length shifts no column.
  AppendLeft(out, name, kWidths[0] + kWidths[1]);
  AppendNumbers(out,
                {file.counts.code, file.counts.comment, file.counts.blank,
                 file.counts.lines, file.counts.bytes},
                kWidths + 2);
  out.append(" ").append(file.path).push_back('\n');
  return out;
}

// All paths' rows merged, in name order, Other last.
std::vector<LanguageRow> Merged(const std::vector<LanguagePathTally>& tallies,
                                double* seconds) {
  // Rows no longer carry a group number, so they are joined by name, and the map keeps the names
  // in order. Other is held apart to go last, and its flag adds the row only if some path had one.
  std::map<std::string, LanguageCounts> merged;
  LanguageCounts other;
  bool any_other = false;
  *seconds = 0;
  for (const LanguagePathTally& tally : tallies) {
    for (const LanguageRow& row : tally.rows) {
      if (row.language == "Other") {  // no language is called so
        other.Add(row.counts);
        any_other = true;
      } else {
        merged[row.language].Add(row.counts);
      }
    }
    *seconds += tally.seconds;
  }
  std::vector<LanguageRow> rows;
  for (const auto& [name, counts] : merged) rows.push_back({name, counts});
  if (any_other) rows.push_back({"Other", other});
  return rows;
}

// |rows| (name order, Other last) in |order|: by name, or largest first
// by files, lines or bytes (ties in name order); reverse turns it round.
std::vector<LanguageRow> Ordered(std::vector<LanguageRow> rows,
                                 SortOrder order) {
  auto value = [&order](const LanguageCounts& c) {
    return order.key == SortKey::kFiles   ? c.files
           : order.key == SortKey::kLines ? c.lines
                                          : c.bytes;
  };
  if (order.key != SortKey::kExtension) {
    // Stable, so that equal values stay in name order. With C at 10 lines, Java at 30 and Python
    // at 10, the order by lines is Java, C, Python, and reversed it is Python, C, Java, ties
    // included. Other is placed by its value like the languages; in reversed name order it comes
    // first.
    std::stable_sort(rows.begin(), rows.end(),
                     [&value](const LanguageRow& a, const LanguageRow& b) {
                       return value(a.counts) > value(b.counts);
                     });
  }
  if (order.reverse) std::reverse(rows.begin(), rows.end());
  return rows;
}

// A --by-file list in |order|: walk order, or by lines or bytes.
void OrderFiles(std::vector<LanguageFile>& files, SortOrder order) {
  // Other keys leave the walk order alone: each file has a file count of 1, which would order
  // nothing. The reversal below applies either way, so it can turn the walk order round too.
  if (order.key == SortKey::kLines || order.key == SortKey::kBytes) {
    std::stable_sort(
        files.begin(), files.end(),
        [&order](const LanguageFile& a, const LanguageFile& b) {
          return FileSortValue(order.key, a.counts.lines, a.counts.bytes) >
                 FileSortValue(order.key, b.counts.lines, b.counts.bytes);
        });
  }
  if (order.reverse) std::reverse(files.begin(), files.end());
}

// CSV (RFC 4180) or TSV fields, as the extension report writes them.
void AppendField(std::string& out, std::string_view field, bool csv) {
  // The shared function's flag has the opposite sense, true for tabs, hence the negation.
  AppendDelimitedField(out, field, !csv);
}

void AppendRecord(std::string& out, std::initializer_list<std::string> fields,
                  bool csv) {
  bool first = true;
  for (const std::string& field : fields) {
    // The separator goes before each field but the first, so none trails at the end of the record.
    if (!first) out.push_back(csv ? ',' : '\t');
    first = false;
    AppendField(out, field, csv);
  }
  out.append(csv ? "\r\n" : "\n");
}

// The name as it stands and, when it is not UTF-8, its hex.
std::string Hex(const std::string& name) {
  // An empty hex field tells the reader that the text field beside it already holds the exact
  // bytes.
  return IsValidUtf8(name) ? std::string() : HexBytes(name);
}

std::string Text(const std::string& name) {
  std::string out;
  AppendUtf8Text(out, name);
  return out;
}

// A Markdown cell: the characters Markdown reads escaped.
std::string Cell(std::string_view text) {
  std::string out;
  AppendMarkdownCellText(out, text);
  return out;
}

std::string Name(const std::string& name) {
  // Ill-formed bytes are replaced first and Markdown's characters escaped after that. The hex is
  // added unescaped, as its digits mean nothing to Markdown.
  std::string out = Cell(Text(name));
  if (!IsValidUtf8(name))
    out.append(" (hex ").append(HexBytes(name)).append(")");
  return out;
}

std::string N(std::int64_t n) { return std::to_string(n); }

void SetBytes(Json& object, const std::string& name, const std::string& bytes) {
  // The bytes go in raw even when ill-formed, and the dump in FormatLanguageJson replaces what is
  // not UTF-8. The hex member keeps what is lost there.
  object[name] = bytes;
  if (!IsValidUtf8(bytes)) object[name + "_hex"] = HexBytes(bytes);
}

Json Counts(const LanguageCounts& c, bool with_files = true) {
  Json counts = Json::object();
  // Left out for a single file, where the count is 1 by nature.
  if (with_files) counts["files"] = c.files;
  counts["code"] = c.code;
  counts["comment"] = c.comment;
  counts["blank"] = c.blank;
  counts["lines"] = c.lines;
  counts["bytes"] = c.bytes;
  return counts;
}

void SetRows(Json& object, const std::vector<LanguageRow>& rows) {
  Json languages = Json::array();
  LanguageCounts total;
  for (const LanguageRow& row : rows) {
    Json item = Json::object();
    item["language"] = row.language;
    // The ordered JSON type adds new keys at the end, so "language" stays first and the counts
    // follow in the order Counts sets them.
    item.update(Counts(row.counts));
    languages.push_back(std::move(item));
    total.Add(row.counts);
  }
  object["languages"] = std::move(languages);
  object["total"] = Counts(total);
}

}  // namespace

Status TallyLanguages(const DialogueServices& services,
                      const std::vector<std::string>& paths,
                      const LanguageNames& names,
                      const ContentScannerFactory* scanners,
                      CountWatcher* watcher,
                      std::vector<LanguagePathTally>* tallies) {
  LanguageObserver observer(names, services.interrupted, watcher);
  WalkOptions options = ReportWalkOptions(services);
  // Set before the walker is built from the options; the scanner supplies the group and the code,
  // comment and blank counts that OnScannedFile receives.
  options.scanner = scanners;
  Walker walker(services.file_system, observer, options);
  for (const std::string& path : paths) {
    if (Status s = RefuseNulByte(path); !s.ok()) return s;
    // This reference, and the observer's pointer to the same entry, hold only until the next path
    // adds its own. A missing path keeps its entry with exists false, so the reports can name it.
    LanguagePathTally& tally = tallies->emplace_back();
    tally.path = path;
    if (services.file_system.Stat(path).type == FileType::kMissing) {
      if (watcher != nullptr) watcher->PathMissing(path);
      continue;
    }
    tally.exists = true;
    observer.set_path(&tally, services.report.by_file);
    const double start = services.clock.Now();
    Status s = CountWatched(walker, watcher, path);
    // Rows and time are taken before the status is looked at; if the walk failed, both go away
    // with the entry, and the paths before it stay whole.
    tally.rows = observer.Rows();
    tally.seconds = services.clock.Now() - start;
    if (!s.ok()) {
      tallies->pop_back();  // a path's report is whole or not there
      return s;
    }
  }
  return Status();
}

std::string FormatLanguageText(const std::vector<LanguagePathTally>& tallies,
                               const ReportOptions& options, bool complete) {
  std::string out;
  for (const LanguagePathTally& tally : tallies) {
    if (!tally.exists) {
      out.append(texts::kGivenPath).append(" ").append(tally.path);
      out.append(" ").append(texts::kDoesNotExist).append("\n");
      continue;
    }
    for (const std::string& dir : tally.missing) {
      out.append(MissingDirectoryLine(dir));
    }
    out.append(Block(tally.path, BaseName(tally.path),
                     Ordered(tally.rows, options.sort), tally.seconds,
                     options.show_time));
    // The tallies are const, so a copy is put in order. Without by_file the list is empty and
    // nothing follows the block.
    std::vector<LanguageFile> files = tally.files;
    OrderFiles(files, options.sort);
    for (const LanguageFile& file : files) out.append(FileLine(file));
  }
  // An incomplete run ends here, without total or banner, so the banner shows that all paths were
  // counted.
  if (!complete) return out;
  if (options.total) {
    double seconds = 0;
    // Merged also sets |seconds|, so it needs a statement of its own: inside the call below, the
    // time could be read before it was set.
    const std::vector<LanguageRow> rows = Merged(tallies, &seconds);
    out.append(Block("Total", "Total", Ordered(rows, options.sort), seconds,
                     options.show_time));
  }
  out.append(texts::kBanner).append("\n");
  return out;
}

std::string FormatLanguageJson(const std::vector<LanguagePathTally>& tallies,
                               const ReportOptions& options) {
  Json paths = Json::array();
  for (const LanguagePathTally& tally : tallies) {
    Json entry = Json::object();
    SetBytes(entry, "path", tally.path);
    entry["exists"] = tally.exists;
    if (tally.exists) {
      SetRows(entry, Ordered(tally.rows, options.sort));
      Json skipped = Json::object();
      // Written even when zero, whereas WriteJsonDocument leaves "skipped" out when it has no
      // reasons to list.
      skipped["binary"] = tally.binary;
      entry["skipped"] = std::move(skipped);
      Json missing = Json::array();
      for (const std::string& dir : tally.missing) {
        Json item = Json::object();
        SetBytes(item, "path", dir);
        missing.push_back(std::move(item));
      }
      entry["missing"] = std::move(missing);
      if (options.show_time) entry["seconds"] = tally.seconds;
      if (options.by_file) {
        Json files = Json::array();
        std::vector<LanguageFile> ordered = tally.files;
        OrderFiles(ordered, options.sort);
        for (const LanguageFile& file : ordered) {
          Json item = Json::object();
          SetBytes(item, "path", file.path);
          item["language"] = file.language;
          // Decided by the language and not by an empty extension, so an Other file has this
          // member even if its key is empty.
          if (file.language == "Other")
            SetBytes(item, "extension", file.extension);
          item.update(Counts(file.counts, /*with_files=*/false));
          files.push_back(std::move(item));
        }
        entry["files"] = std::move(files);
      }
      if (options.keep_going) {
        Json errors = Json::array();
        for (const SkippedItem& error : tally.errors) {
          Json item = Json::object();
          SetBytes(item, "path", error.path);
          item["errno"] = error.status.error_number();
          item["message"] = error.status.text();
          errors.push_back(std::move(item));
        }
        entry["errors"] = std::move(errors);
      }
    }
    paths.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["paths"] = std::move(paths);
  if (options.total) {
    double seconds = 0;
    Json total = Json::object();
    SetRows(total, Ordered(Merged(tallies, &seconds), options.sort));
    if (options.show_time) total["seconds"] = seconds;
    document["total"] = std::move(total);
  }
  // The replace handler is needed because names went in as raw bytes, and the library's default
  // handler throws on ill-formed UTF-8. Such bytes come out as U+FFFD, while valid characters
  // beyond ASCII are written as they stand.
  return document.dump(2, ' ', /*ensure_ascii=*/false,
                       Json::error_handler_t::replace) +
         "\n";
}

std::string FormatLanguageDelimited(
    const std::vector<LanguagePathTally>& tallies, const ReportOptions& options,
    bool csv) {
  std::string out;
  // The header fixes the columns of the records below: 11 for files, 9 for rows. A column added
  // here needs its value at the same place in the matching AppendRecord call.
  if (options.by_file) {
    AppendRecord(out,
                 {"dir", "dir_hex", "path", "path_hex", "language", "extension",
                  "code", "comment", "blank", "lines", "bytes"},
                 csv);
  } else {
    AppendRecord(out,
                 {"dir", "dir_hex", "language", "files", "code", "comment",
                  "blank", "lines", "bytes"},
                 csv);
  }
  auto rows = [&](const std::string& dir,
                  const std::vector<LanguageRow>& list) {
    for (const LanguageRow& row : Ordered(list, options.sort)) {
      const LanguageCounts& c = row.counts;
      AppendRecord(out,
                   {Text(dir), Hex(dir), row.language, N(c.files), N(c.code),
                    N(c.comment), N(c.blank), N(c.lines), N(c.bytes)},
                   csv);
    }
  };
  for (const LanguagePathTally& tally : tallies) {
    // A path that does not exist leaves no record in these formats; text, JSON and Markdown do
    // name it.
    if (!tally.exists) continue;
    if (!options.by_file) {
      rows(tally.path, tally.rows);
      continue;
    }
    std::vector<LanguageFile> files = tally.files;
    OrderFiles(files, options.sort);
    for (const LanguageFile& file : files) {
      const LanguageCounts& c = file.counts;
      AppendRecord(
          out,
          {Text(tally.path), Hex(tally.path), Text(file.path), Hex(file.path),
           file.language, Text(file.extension), N(c.code), N(c.comment),
           N(c.blank), N(c.lines), N(c.bytes)},
          csv);
    }
  }
  // The total is one record per language with an empty dir, not a single grand sum. These records
  // have the 9 columns of rows, so they are not written under the 11-column header for files.
  // Merged needs a place for the time, but no column shows it.
  if (options.total && !options.by_file) {
    double seconds = 0;
    rows("", Merged(tallies, &seconds));
  }
  return out;
}

std::string FormatLanguageMarkdown(
    const std::vector<LanguagePathTally>& tallies,
    const ReportOptions& options) {
  std::string out;
  // Serves both the single paths and the closing total. It orders the rows itself, so callers pass
  // them in name order, and it ends in a sum row even when the list is empty.
  auto table = [&](const std::vector<LanguageRow>& list) {
    out.append(
        "| language | files | code | comment | blank | lines | bytes |\n");
    out.append("|---|---:|---:|---:|---:|---:|---:|\n");
    LanguageCounts total;
    for (const LanguageRow& row : Ordered(list, options.sort)) {
      const LanguageCounts& c = row.counts;
      out.append("| ").append(Cell(row.language));
      for (std::int64_t n :
           {c.files, c.code, c.comment, c.blank, c.lines, c.bytes}) {
        out.append(" | ").append(N(n));
      }
      out.append(" |\n");
      total.Add(c);
    }
    out.append("| **Total**");
    for (std::int64_t n : {total.files, total.code, total.comment, total.blank,
                           total.lines, total.bytes}) {
      out.append(" | **").append(N(n)).append("**");
    }
    out.append(" |\n");
  };
  bool first = true;
  for (const LanguagePathTally& tally : tallies) {
    if (!first) out.append("\n");
    first = false;
    out.append("### ").append(Name(tally.path)).append("\n\n");
    if (!tally.exists) {
      out.append("Does not exist.\n");
      continue;
    }
    table(tally.rows);
    // The blank line ahead of the second heading keeps Markdown from reading the files as further
    // rows of the table above.
    if (options.by_file && !tally.files.empty()) {
      out.append(
          "\n| path | language | code | comment | blank | lines | bytes |\n");
      out.append("|---|---|---:|---:|---:|---:|---:|\n");
      std::vector<LanguageFile> files = tally.files;
      OrderFiles(files, options.sort);
      for (const LanguageFile& file : files) {
        // Joined before Name is applied, because the extension key is taken from the path's bytes
        // and may be ill-formed or hold characters that Markdown reads. A file with the key ".xyz"
        // shows as "Other .xyz".
        std::string language = file.language;
        if (!file.extension.empty())
          language.append(" ").append(file.extension);
        out.append("| ")
            .append(Name(file.path))
            .append(" | ")
            .append(Name(language));
        const LanguageCounts& c = file.counts;
        for (std::int64_t n : {c.code, c.comment, c.blank, c.lines, c.bytes}) {
          out.append(" | ").append(N(n));
        }
        out.append(" |\n");
      }
    }
  }
  if (options.total) {
    double seconds = 0;
    out.append("\n### All DIRs\n\n");
    // Merged gives the rows in name order with Other last, as the table expects; the summed time
    // is not shown in Markdown.
    table(Merged(tallies, &seconds));
  }
  return out;
}

}  // namespace zemb
