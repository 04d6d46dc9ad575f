// The report block printed for each counted path.
//
// Every function returns whole lines, each ending in "\n", so a block can be
// built in one string and written with one call.

#ifndef ZEMB_FRONTEND_REPORT_H_
#define ZEMB_FRONTEND_REPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tally.h"

namespace zemb {

// The text after the last "/" of |path| (all of it without a "/").
std::string_view BaseName(std::string_view path);

// One table row: "{:3}       *{:13}    {:11}       {:11}            {:11}"
// with |sno|, |key|, |files|, |lines| and |size_text|; numbers right-aligned,
// texts left-aligned, a wider value written whole.
std::string FormatReportRow(std::int64_t sno, std::string_view key,
                            std::int64_t files, std::int64_t lines,
                            std::string_view size_text);

// The totals line: "          {:13}    {:12}       {:11}            {:11}"
// with "Total  " and the three sums.
std::string FormatTotalsLine(std::int64_t files, std::int64_t lines,
                             std::string_view size_text);

// One counted file under a report: its lines and bytes right-aligned in
// 11 columns each, a blank between, then its path.
std::string FormatFileLine(std::int64_t lines, std::int64_t bytes,
                           std::string_view path);
// The same line, appended to |out|.
void AppendFileLine(std::string& out, std::int64_t lines, std::int64_t bytes,
                    std::string_view path);

// The lines of a report from its rows down to its totals, each with its
// line end, handed to |emit| in order: each row (FormatReportRow) and the
// single rule below it, then the double rule and the totals line
// (FormatTotalsLine). Stops at the first line |emit| refuses (returns
// false), and then returns false.
bool EmitRowsAndTotals(const std::vector<TallyTable::Row>& rows,
                       const std::function<bool(std::string_view)>& emit);

// From the empty line down to the double rule below the totals, for |path|
// and |rows| (already in key order, as TallyTable::SortedRows gives them).
std::string FormatPathReport(std::string_view path,
                             const std::vector<TallyTable::Row>& rows);

// The time line ("Time consumed 0.01 seconds", the seconds rounded to two
// decimals as the host rounds) and the closing rule of "#"; without
// |show_time| only the closing rule.
std::string FormatTimeFooter(double elapsed_seconds, bool show_time = true);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_REPORT_H_
