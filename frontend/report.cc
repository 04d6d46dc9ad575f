/*
 * Builds the text block for a counted path as whole lines in strings. FormatPathReport writes the
 * head of the block, then has EmitRowsAndTotals produce the rows and the totals and collects its
 * lines in the same string. Because EmitRowsAndTotals takes a callback, the same lines can also be
 * consumed one by one without holding the block in memory. FormatTimeFooter makes the closing part
 * on its own, and no state is kept between calls.
 */
#include "frontend/report.h"

#include "core/convert_bytes.h"
#include "frontend/fixed_texts.h"
#include "frontend/float_text.h"

namespace zemb {
namespace {

void AppendLine(std::string& out, std::string_view text) {
  out.append(text).push_back('\n');
}

// A line of two print items: |label|, a blank, |text|.
void AppendLabelled(std::string& out, std::string_view label,
                    std::string_view text) {
  out.append(label).append(" ").append(text).push_back('\n');
}

}  // namespace

// "proj/a.c" gives "a.c", and a path ending in a slash, such as "proj/", gives an empty text. The
// result points into the characters of |path|, so it must not outlive them.
std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string FormatReportRow(std::int64_t sno, std::string_view key,
                            std::int64_t files, std::int64_t lines,
                            std::string_view size_text) {
  std::string out;
  out.reserve(82);
  texts::AppendFormatted(out, texts::kRowTemplate,
                         {sno, key, files, lines, size_text});
  out.push_back('\n');
  return out;
}

std::string FormatTotalsLine(std::int64_t files, std::int64_t lines,
                             std::string_view size_text) {
  std::string out;
  out.reserve(82);
  texts::AppendFormatted(out, texts::kTotalsTemplate,
                         {texts::kTotalLabel, files, lines, size_text});
  out.push_back('\n');
  return out;
}

std::string FormatFileLine(std::int64_t lines, std::int64_t bytes,
                           std::string_view path) {
  std::string out;
  // Two 11-wide numbers with a blank after each make 24, then come the path and the line end.
  // Wider numbers only make the string grow.
  out.reserve(24 + path.size() + 1);
  AppendFileLine(out, lines, bytes, path);
  return out;
}

void AppendFileLine(std::string& out, std::int64_t lines, std::int64_t bytes,
                    std::string_view path) {
  texts::AppendFormatted(out, "{:11} {:11} ", {lines, bytes});
  out.append(path).push_back('\n');
}

std::string FormatPathReport(std::string_view path,
                             const std::vector<TallyTable::Row>& rows) {
  std::string out;
  // Two lines per row, the row itself and the rule below it. This is a size hint that saves
  // reallocations, not a limit.
  out.reserve(600 + rows.size() * 2 * 82);
  out.append("\n");
  AppendLabelled(out, texts::kPathLabel, path);
  AppendLabelled(out, texts::kDirectoryLabel, BaseName(path));
  AppendLine(out, texts::kDoubleRule);
  // "S No." and "  No.of lines" overflow their fields by two, which is
  // why the header reads as it does.
  texts::AppendFormatted(
      out, texts::kHeaderTemplate,
      {texts::kHeaderSno, texts::kHeaderExtension, texts::kHeaderFiles,
       texts::kHeaderLines, texts::kHeaderSize});
  out.push_back('\n');
  AppendLine(out, texts::kDoubleRule);
  // This callback accepts every line, so the returned bool can be ignored.
  EmitRowsAndTotals(rows, [&out](std::string_view line) {
    out.append(line);
    return true;
  });
  AppendLine(out, texts::kDoubleRule);
  return out;
}

bool EmitRowsAndTotals(const std::vector<TallyTable::Row>& rows,
                       const std::function<bool(std::string_view)>& emit) {
  std::int64_t files_count = 0;
  std::int64_t lines_count = 0;
  std::int64_t file_size = 0;
  std::int64_t sno = 1;
  std::string single_rule = std::string(texts::kSingleRule) + "\n";
  for (const auto& [key, entry] : rows) {
    if (!emit(FormatReportRow(sno, key, entry.files, entry.lines,
                              SizeText(entry.bytes))) ||
        !emit(single_rule)) {
      return false;
    }
    files_count += entry.files;
    lines_count += entry.lines;
    // Bytes are summed as integers and turned into text once at the end, not added up from the
    // size texts of the rows. With no rows the totals line still appears, with zeros.
    file_size += entry.bytes;
    ++sno;
  }
  return emit(std::string(texts::kDoubleRule) + "\n") &&
         emit(FormatTotalsLine(files_count, lines_count, SizeText(file_size)));
}

std::string FormatTimeFooter(double elapsed_seconds, bool show_time) {
  std::string out;
  if (!show_time) {
    AppendLine(out, texts::kClosingRule);
    return out;
  }
  out = texts::kTimeLabel;
  // Rounding comes before formatting: 0.0149 seconds reaches ShortFloatText as 0.01.
  out.append(" ").append(
      ShortFloatText(RoundHalfAwayTwoDigits(elapsed_seconds)));
  out.append(" ").append(texts::kSeconds).push_back('\n');
  AppendLine(out, texts::kClosingRule);
  return out;
}

}  // namespace zemb
