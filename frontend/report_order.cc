/*
 * Orders report rows by a chosen count, largest first, and supplies the value by which a file list
 * can be sorted.
 */
#include "frontend/report_order.h"

#include <algorithm>

namespace zemb {
namespace {

std::int64_t RowValue(SortKey key, const ExtensionEntry& entry) {
  switch (key) {
    case SortKey::kFiles:
      return entry.files;
    case SortKey::kLines:
      return entry.lines;
    case SortKey::kBytes:
      return entry.bytes;
    case SortKey::kExtension:
      break;
  }
  // SortRows does not ask for kExtension, as those rows arrive in order.
  return 0;
}

}  // namespace

void SortRows(std::vector<TallyTable::Row>& rows, SortOrder order) {
  if (order.key != SortKey::kExtension) {
    // Stable over rows already in key order: ties stay in key order.
    std::stable_sort(rows.begin(), rows.end(),
                     [key = order.key](const TallyTable::Row& a,
                                       const TallyTable::Row& b) {
                       return RowValue(key, a.second) > RowValue(key, b.second);
                     });
  }
  // Ties are turned round too: with a and b at 5 lines and c at 9, the sort gives c, a, b and this
  // gives b, a, c.
  if (order.reverse) std::reverse(rows.begin(), rows.end());
}

std::int64_t FileSortValue(SortKey key, std::int64_t lines,
                           std::int64_t bytes) {
  switch (key) {
    case SortKey::kLines:
      return lines;
    case SortKey::kBytes:
      return bytes;
    case SortKey::kFiles:
    case SortKey::kExtension:
      break;
  }
  // The same value for every file, so a stable sort keeps walk order.
  return 0;
}

}  // namespace zemb
