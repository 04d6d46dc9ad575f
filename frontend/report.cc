#include "frontend/report.h"

#include "core/convert_bytes.h"
#include "frontend/float_text.h"

namespace zemb {
namespace {

const std::string kDoubleRule = std::string(80, '=') + "\n";
const std::string kSingleRule = std::string(80, '-') + "\n";
const std::string kClosingRule = std::string(80, '#') + "\n";

// A format field "{:N}" holding a text: padded on the right, never cut.
void AppendLeft(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// A format field "{:N}" holding an integer: padded on the left.
void AppendRight(std::string& out, std::int64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) out.append(width - digits.size(), ' ');
  out.append(digits);
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string FormatReportRow(std::int64_t sno, std::string_view key,
                            std::int64_t files, std::int64_t lines,
                            std::string_view size_text) {
  std::string out;
  out.reserve(82);
  AppendRight(out, sno, 3);
  out.append("       *");
  AppendLeft(out, key, 13);
  out.append("    ");
  AppendRight(out, files, 11);
  out.append("       ");
  AppendRight(out, lines, 11);
  out.append("            ");
  AppendLeft(out, size_text, 11);
  out.push_back('\n');
  return out;
}

std::string FormatTotalsLine(std::int64_t files, std::int64_t lines,
                             std::string_view size_text) {
  std::string out;
  out.reserve(82);
  out.append("          ");
  AppendLeft(out, "Total  ", 13);
  out.append("    ");
  AppendRight(out, files, 12);
  out.append("       ");
  AppendRight(out, lines, 11);
  out.append("            ");
  AppendLeft(out, size_text, 11);
  out.push_back('\n');
  return out;
}

std::string FormatFileLine(std::int64_t lines, std::int64_t bytes,
                           std::string_view path) {
  std::string out;
  out.reserve(24 + path.size() + 1);
  AppendRight(out, lines, 11);
  out.push_back(' ');
  AppendRight(out, bytes, 11);
  out.push_back(' ');
  out.append(path);
  out.push_back('\n');
  return out;
}

std::string FormatPathReport(std::string_view path,
                             const std::vector<TallyTable::Row>& rows) {
  // The header's items are fixed; "S No." and "  No.of lines" overflow
  // their fields by two, which is why it reads as it does.
  static const std::string kHeader =
      "S No.    Extension            No.of files         No.of lines     "
      "   File size  \n";
  std::string out;
  out.reserve(600 + rows.size() * 2 * 82);
  out.append("\n");
  out.append("Path      :  ").append(path).append("\n");
  out.append("Directory :  ").append(BaseName(path)).append("\n");
  out.append(kDoubleRule);
  out.append(kHeader);
  out.append(kDoubleRule);
  std::int64_t files_count = 0;
  std::int64_t lines_count = 0;
  std::int64_t file_size = 0;
  std::int64_t sno = 1;
  for (const auto& [key, entry] : rows) {
    out.append(FormatReportRow(sno, key, entry.files, entry.lines,
                               SizeText(entry.bytes)));
    files_count += entry.files;
    lines_count += entry.lines;
    file_size += entry.bytes;
    out.append(kSingleRule);
    ++sno;
  }
  out.append(kDoubleRule);
  out.append(FormatTotalsLine(files_count, lines_count, SizeText(file_size)));
  out.append(kDoubleRule);
  return out;
}

std::string FormatTimeFooter(double elapsed_seconds) {
  std::string out = "Time consumed ";
  out.append(ShortFloatText(RoundHalfAwayTwoDigits(elapsed_seconds)));
  out.append(" seconds\n");
  out.append(kClosingRule);
  return out;
}

}  // namespace zemb
