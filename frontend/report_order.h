// How the rows of a report, and the files of a --by-file list, are ordered,
// and the formats a report can be written in.

#ifndef ZEMB_FRONTEND_REPORT_ORDER_H_
#define ZEMB_FRONTEND_REPORT_ORDER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/tally.h"

namespace zemb {

enum class ReportFormat { kText, kJson, kCsv, kTsv, kMarkdown };

// kExtension: rows in ascending byte order of the key (the report's own
// order), files in walk order. The others: largest first; rows that tie by
// the key, files that tie in walk order.
enum class SortKey { kExtension, kFiles, kLines, kBytes };

struct SortOrder {
  SortKey key = SortKey::kExtension;
  bool reverse = false;  // the whole order turned round
  bool is_default() const { return key == SortKey::kExtension && !reverse; }
};

// |rows| (in key order, as TallyTable::SortedRows gives them) in |order|.
void SortRows(std::vector<TallyTable::Row>& rows, SortOrder order);

// The number a file sorts by under |key| (a file is one file, so kFiles
// and kExtension keep walk order).
std::int64_t FileSortValue(SortKey key, std::int64_t lines,
                           std::int64_t bytes);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_REPORT_ORDER_H_
