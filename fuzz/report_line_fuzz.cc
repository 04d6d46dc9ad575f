// The report's lines over arbitrary counts, keys, size texts, paths and
// elapsed times.
//
// Properties:
//  - a row and the totals line are their template filled field by field:
//    numbers right-aligned, texts left-aligned, a wider value written whole,
//    one LF at the end; a line whose values fit is exactly 80 characters;
//  - BaseName is the part of the path after its last slash;
//  - a whole path report has one row and one single rule per entry between
//    fixed rules, and its totals line carries the sums of the entries;
//  - the time line reads back as the elapsed time rounded to two decimals
//    (to the 12 digits it shows) and is followed by the closing rule.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/convert_bytes.h"
#include "core/tally.h"
#include "frontend/float_text.h"
#include "frontend/report.h"
#include "fuzz/check.h"

namespace {

std::string Left(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Right(std::int64_t value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

void CheckRow(FuzzedDataProvider& in) {
  const auto sno = in.ConsumeIntegral<std::int64_t>();
  const auto files = in.ConsumeIntegral<std::int64_t>();
  const auto lines = in.ConsumeIntegral<std::int64_t>();
  const std::string key = in.ConsumeRandomLengthString(40);
  const std::string size_text = in.ConsumeRandomLengthString(20);

  const std::string row =
      zemb::FormatReportRow(sno, key, files, lines, size_text);
  ZEMB_FUZZ_CHECK(row == Right(sno, 3) + "       *" + Left(key, 13) + "    " +
                             Right(files, 11) + "       " + Right(lines, 11) +
                             "            " + Left(size_text, 11) + "\n");
  const bool fits = std::to_string(sno).size() <= 3 && key.size() <= 13 &&
                    std::to_string(files).size() <= 11 &&
                    std::to_string(lines).size() <= 11 &&
                    size_text.size() <= 11;
  if (fits) ZEMB_FUZZ_CHECK(row.size() == 81);

  const std::string totals = zemb::FormatTotalsLine(files, lines, size_text);
  ZEMB_FUZZ_CHECK(totals == "          " + Left("Total  ", 13) + "    " +
                                Right(files, 12) +
                                "       " + Right(lines, 11) +
                                "            " + Left(size_text, 11) + "\n");
}

void CheckBaseName(const std::string& path) {
  const std::string_view base = zemb::BaseName(path);
  ZEMB_FUZZ_CHECK(base.find('/') == std::string_view::npos);
  ZEMB_FUZZ_CHECK(base.size() <= path.size());
  const std::string_view head(path.data(), path.size() - base.size());
  ZEMB_FUZZ_CHECK(std::string_view(path).substr(head.size()) == base);
  ZEMB_FUZZ_CHECK(head.empty() || head.back() == '/');
}

void CheckPathReport(FuzzedDataProvider& in, const std::string& path) {
  // Counts stay within what a real tree can hold, so the sums fit.
  constexpr std::int64_t kMax = std::int64_t{1} << 50;
  std::map<std::string, zemb::ExtensionEntry> entries;
  const int n = in.ConsumeIntegralInRange(0, 30);
  for (int i = 0; i < n; ++i) {
    zemb::ExtensionEntry e;
    e.files = in.ConsumeIntegralInRange<std::int64_t>(1, kMax);
    e.lines = in.ConsumeIntegralInRange<std::int64_t>(0, kMax);
    e.bytes = in.ConsumeIntegralInRange<std::int64_t>(0, kMax);
    std::string key = in.ConsumeRandomLengthString(20);
    for (char& c : key) {
      if (c == '\n') c = '.';  // one line per row, for the count below
    }
    entries[key] = e;
  }
  std::string clean_path = path;
  for (char& c : clean_path) {
    if (c == '\n') c = ' ';
  }
  std::vector<zemb::TallyTable::Row> rows(entries.begin(), entries.end());
  const std::string report = zemb::FormatPathReport(clean_path, rows);

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = report.find('\n', start)) != std::string::npos;
       start = lf + 1) {
    lines.push_back(report.substr(start, lf - start));
  }
  ZEMB_FUZZ_CHECK(start == report.size());  // ends with an LF
  ZEMB_FUZZ_CHECK(lines.size() == 9 + 2 * rows.size());
  ZEMB_FUZZ_CHECK(lines[0].empty());
  ZEMB_FUZZ_CHECK(lines[1] == "Path      :  " + clean_path);
  ZEMB_FUZZ_CHECK(lines[2] ==
                  "Directory :  " + std::string(zemb::BaseName(clean_path)));
  const std::string dbl(80, '=');
  const std::string sgl(80, '-');
  ZEMB_FUZZ_CHECK(lines[3] == dbl && lines[5] == dbl);
  std::int64_t files = 0, line_sum = 0, bytes = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, e] = rows[i];
    ZEMB_FUZZ_CHECK(lines[6 + 2 * i] + "\n" ==
                    zemb::FormatReportRow(static_cast<std::int64_t>(i + 1), key,
                                          e.files, e.lines,
                                          zemb::SizeText(e.bytes)));
    ZEMB_FUZZ_CHECK(lines[7 + 2 * i] == sgl);
    files += e.files;
    line_sum += e.lines;
    bytes += e.bytes;
  }
  const std::size_t t = 6 + 2 * rows.size();
  ZEMB_FUZZ_CHECK(lines[t] == dbl && lines[t + 2] == dbl);
  ZEMB_FUZZ_CHECK(lines[t + 1] + "\n" ==
                  zemb::FormatTotalsLine(files, line_sum, zemb::SizeText(bytes)));
}

void CheckTimeFooter(double elapsed) {
  const std::string footer = zemb::FormatTimeFooter(elapsed);
  const std::string head = "Time consumed ";
  const std::string tail = " seconds\n" + std::string(80, '#') + "\n";
  ZEMB_FUZZ_CHECK(footer.size() > head.size() + tail.size());
  ZEMB_FUZZ_CHECK(footer.compare(0, head.size(), head) == 0);
  ZEMB_FUZZ_CHECK(footer.compare(footer.size() - tail.size(), tail.size(),
                                 tail) == 0);
  const std::string number = footer.substr(
      head.size(), footer.size() - head.size() - tail.size());
  char* end = nullptr;
  const double parsed = std::strtod(number.c_str(), &end);
  ZEMB_FUZZ_CHECK(end == number.c_str() + number.size());
  const double rounded = zemb::RoundHalfAwayTwoDigits(elapsed);
  if (std::isnan(elapsed)) {
    ZEMB_FUZZ_CHECK(std::isnan(parsed));
    return;
  }
  ZEMB_FUZZ_CHECK(std::signbit(parsed) == std::signbit(rounded));
  if (std::isinf(rounded)) {
    ZEMB_FUZZ_CHECK(parsed == rounded);
    return;
  }
  ZEMB_FUZZ_CHECK(std::fabs(parsed - rounded) <= std::fabs(rounded) * 1e-11);
  // Rounding to two decimals moves a value by at most half a hundredth.
  if (std::isfinite(elapsed)) {
    ZEMB_FUZZ_CHECK(std::fabs(rounded - elapsed) <=
                    0.005 + std::fabs(elapsed) * 0x1p-52);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  CheckRow(in);
  CheckTimeFooter(in.ConsumeFloatingPoint<double>());
  double raw_elapsed;
  const auto bits = in.ConsumeIntegral<std::uint64_t>();
  std::memcpy(&raw_elapsed, &bits, sizeof raw_elapsed);
  CheckTimeFooter(raw_elapsed);
  const std::string path = in.ConsumeRandomLengthString(100);
  CheckBaseName(path);
  CheckPathReport(in, path);
  return 0;
}
