/*
 * Turns the tallies of several paths into CSV, TSV or Markdown text and passes JSON on to its own
 * writer. WriteDocument picks the writer. The two table writers append to the one string a Pieces
 * object owns and hand it to the sink at row or section ends. Both order a copy of the rows, so
 * the caller's tallies stay as they are, and both add up rows by key in a local TallyTable when
 * totals are wanted. A failed status from the sink or the file list ends the writing and is
 * returned.
 */
#include "frontend/report_writer.h"

#include <string>

#include "frontend/utf8.h"

namespace zemb {
namespace {

// Collects the text and hands it on in pieces.
class Pieces final {
 public:
  explicit Pieces(const std::function<Status(std::string_view)>& sink)
      : sink_(sink) {}
  std::string& out() { return out_; }
  // Hands the text on only once it holds 65536 bytes or more, so a piece can exceed that by the
  // last text appended before the call.
  Status Spill() { return out_.size() < (64 << 10) ? Status() : Finish(); }
  Status Finish() {
    Status s = out_.empty() ? Status() : sink_(out_);
    // Clears even when the sink failed, so the same text is never sent twice. The string is
    // emptied in place, which keeps references from out() valid.
    out_.clear();
    return s;
  }

 private:
  // Held by reference, so the sink must outlive this object.
  const std::function<Status(std::string_view)>& sink_;
  std::string out_;
};

// CSV and TSV: the same columns, fields written by |Field|.
class Delimited final {
 public:
  explicit Delimited(bool tsv) : tsv_(tsv) {}

  void Field(std::string& out, std::string_view text, bool first = false) const {
    if (!first) out.push_back(tsv_ ? '\t' : ',');
    AppendDelimitedField(out, text, tsv_);
  }
  // A name's text and its hex column.
  void Name(std::string& out, std::string_view bytes, bool first = false) const {
    std::string text;
    AppendUtf8Text(text, bytes);
    Field(out, text, first);
    // The hex is taken from the raw bytes, since the shown text has lost the ill-formed ones. The
    // column is written even when empty, so the column count stays the same in each row.
    Field(out, IsValidUtf8(bytes) ? std::string() : HexBytes(bytes));
  }
  void Number(std::string& out, std::int64_t n) const {
    Field(out, std::to_string(n));
  }
  void EndRow(std::string& out) const { out.append(tsv_ ? "\n" : "\r\n"); }

 private:
  const bool tsv_;
};

Status WriteDelimited(bool tsv, const std::vector<PathTally>& tallies,
                      const ReportOptions& options, FileList* files,
                      Pieces& pieces) {
  const Delimited d(tsv);
  std::string& out = pieces.out();
  // Without a file list, by_file falls back to rows per extension.
  const bool by_file = options.by_file && files != nullptr;
  if (by_file) {
    out.append(tsv ? "dir\tdir_hex\tpath\tpath_hex\tlines\tbytes\n"
                   : "dir,dir_hex,path,path_hex,lines,bytes\r\n");
  } else {
    out.append(
        tsv ? "dir\tdir_hex\textension\textension_hex\tfiles\tlines\tbytes\n"
            : "dir,dir_hex,extension,extension_hex,files,lines,bytes\r\n");
  }
  TallyTable all;
  // Takes the rows by value because SortRows reorders them in place. In CSV, dir "src" and key
  // ".cc" with 3 files, 120 lines and 4096 bytes give "src,,.cc,,3,120,4096".
  auto rows_of = [&](std::string_view dir, std::vector<TallyTable::Row> rows) {
    SortRows(rows, options.sort);
    for (const auto& [key, counts] : rows) {
      d.Name(out, dir, /*first=*/true);
      d.Name(out, key);
      d.Number(out, counts.files);
      d.Number(out, counts.lines);
      d.Number(out, counts.bytes);
      d.EndRow(out);
    }
  };
  for (const PathTally& tally : tallies) {
    if (!tally.exists) continue;
    if (by_file) {
      if (Status s = files->ForEach(tally.files_begin, tally.files_end,
                                    options.sort,
                                    [&](const CountedFile& file) {
                                      d.Name(out, tally.path, true);
                                      d.Name(out, file.path);
                                      d.Number(out, file.lines);
                                      d.Number(out, file.bytes);
                                      d.EndRow(out);
                                      // Spilling after each file keeps a long list from piling up
                                      // in memory.
                                      return pieces.Spill();
                                    });
          !s.ok()) {
        return s;
      }
      continue;
    }
    rows_of(tally.path, tally.rows);
    if (options.total) {
      for (const auto& [key, counts] : tally.rows) all.Merge(key, counts);
    }
    if (Status s = pieces.Spill(); !s.ok()) return s;
  }
  if (options.total && !by_file) rows_of("", all.SortedRows());
  // Sends what is left below the spill threshold; without this a short report would never reach
  // the sink.
  return pieces.Finish();
}

// A Markdown table cell.
void Cell(std::string& out, std::string_view bytes) {
  std::string text;
  AppendUtf8Text(text, bytes);
  out.append(" ");
  AppendMarkdownCellText(out, text);
  // The hex part skips the escaping, as digits, letters a to f, blanks and parentheses are not
  // among the escaped characters.
  if (!IsValidUtf8(bytes)) out.append(" (hex ").append(HexBytes(bytes)).append(")");
  out.append(" |");
}

// Continues a row whose opening "|" is already written: 12 gives " 12 |", or " **12** |" in bold.
void NumberCell(std::string& out, std::int64_t n, bool bold = false) {
  out.append(bold ? " **" : " ").append(std::to_string(n));
  out.append(bold ? "** |" : " |");
}

void MarkdownRows(std::string& out, std::vector<TallyTable::Row> rows,
                  SortOrder order) {
  SortRows(rows, order);
  out.append("| Extension | Files | Lines | Bytes |\n");
  out.append("|:----------|------:|------:|------:|\n");
  // Summed from the rows being printed, so the bold line always matches the table above it.
  ExtensionEntry total;
  for (const auto& [key, counts] : rows) {
    out.append("|");
    Cell(out, key);
    NumberCell(out, counts.files);
    NumberCell(out, counts.lines);
    NumberCell(out, counts.bytes);
    out.append("\n");
    total.files += counts.files;
    total.lines += counts.lines;
    total.bytes += counts.bytes;
  }
  out.append("| **Total** |");
  NumberCell(out, total.files, true);
  NumberCell(out, total.lines, true);
  NumberCell(out, total.bytes, true);
  out.append("\n");
}

Status WriteMarkdown(const std::vector<PathTally>& tallies,
                     const ReportOptions& options, FileList* files,
                     Pieces& pieces) {
  std::string& out = pieces.out();
  TallyTable all;
  bool first = true;
  for (const PathTally& tally : tallies) {
    // A blank line separates sections. The flag also tells the closing section whether anything
    // stands before it.
    if (!first) out.append("\n");
    first = false;
    // No blank after the marks, because Cell begins with one.
    out.append("###");
    Cell(out, tally.path);
    out.pop_back();  // the heading needs no closing "|"
    out.pop_back();
    out.append("\n\n");
    if (!tally.exists) {
      out.append("Does not exist.\n");
      continue;
    }
    MarkdownRows(out, tally.rows, options.sort);
    if (options.by_file && files != nullptr) {
      // The leading line feed leaves a blank line that ends the extension table; otherwise these
      // lines would read as more of its rows.
      out.append("\n| Lines | Bytes | File |\n");
      out.append("|------:|------:|:-----|\n");
      if (Status s = files->ForEach(tally.files_begin, tally.files_end,
                                    options.sort,
                                    [&](const CountedFile& file) {
                                      out.append("|");
                                      NumberCell(out, file.lines);
                                      NumberCell(out, file.bytes);
                                      Cell(out, file.path);
                                      out.append("\n");
                                      return pieces.Spill();
                                    });
          !s.ok()) {
        return s;
      }
    }
    if (options.total) {
      for (const auto& [key, counts] : tally.rows) all.Merge(key, counts);
    }
    if (Status s = pieces.Spill(); !s.ok()) return s;
  }
  if (options.total) {
    if (!first) out.append("\n");
    out.append("### All DIRs\n\n");
    MarkdownRows(out, all.SortedRows(), options.sort);
  }
  return pieces.Finish();
}

// Appends |text| with tab, line feed and carriage return written as \t,
// \n and \r, and a backslash before each byte of |escaped|: the escaping
// TSV fields and Markdown cells share.
void AppendBackslashEscaped(std::string& out, std::string_view text,
                            std::string_view escaped) {
  // Escaping the backslash too keeps the text unambiguous: a real tab becomes "\t", while a
  // backslash followed by "t" becomes "\\t".
  for (char c : text) {
    switch (c) {
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (escaped.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
  }
}

}  // namespace

void AppendMarkdownCellText(std::string& out, std::string_view text) {
  AppendBackslashEscaped(out, text, "\\|*_`<>[]~");
}

void AppendDelimitedField(std::string& out, std::string_view text, bool tsv) {
  if (tsv) {
    AppendBackslashEscaped(out, text, "\\");
    return;
  }
  // A field with none of these bytes, an empty one included, goes out unquoted. Otherwise a"b,c
  // becomes "a""b,c".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

Status WriteDocument(ReportFormat format, const std::vector<PathTally>& tallies,
                     const ReportOptions& options, FileList* files,
                     const std::function<Status(std::string_view)>& sink) {
  Pieces pieces(sink);
  switch (format) {
    case ReportFormat::kCsv:
      return WriteDelimited(false, tallies, options, files, pieces);
    case ReportFormat::kTsv:
      return WriteDelimited(true, tallies, options, files, pieces);
    case ReportFormat::kMarkdown:
      return WriteMarkdown(tallies, options, files, pieces);
    case ReportFormat::kJson:
    case ReportFormat::kText:
      break;
  }
  // JSON gets the sink itself; the Pieces object above stays empty and sends nothing.
  return WriteJsonDocument(tallies, options, files, sink);
}

}  // namespace zemb
