/*
 * Sums files, lines and bytes per key in an unordered map; Record is a Merge of one file, and
 * SortedRows sorts a copy.
 */
#include "core/tally.h"

#include <algorithm>

namespace zemb {

void TallyTable::Record(std::string_view key, std::int64_t lines,
                        std::int64_t bytes) {
  Merge(key, ExtensionEntry{1, lines, bytes});
}

void TallyTable::Merge(std::string_view key, const ExtensionEntry& entry) {
  // Looks up by view; a std::string is built only for a new key.
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), entry);
    return;
  }
  it->second.files += entry.files;
  it->second.lines += entry.lines;
  it->second.bytes += entry.bytes;
}

const ExtensionEntry* TallyTable::Find(std::string_view key) const {
  auto it = entries_.find(key);
  // The pointer stays valid across later inserts, as rehashing moves no elements, but not across
  // Clear.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<TallyTable::Row> TallyTable::SortedRows() const {
  std::vector<Row> rows(entries_.begin(), entries_.end());
  // std::string compares with char_traits<char>::compare, which is memcmp:
  // unsigned bytes, a prefix first.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.first < b.first; });
  return rows;
}

}  // namespace zemb
