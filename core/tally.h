// TallyTable: files, lines and bytes per extension key.

#ifndef ZEMB_CORE_TALLY_H_
#define ZEMB_CORE_TALLY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zemb {

struct ExtensionEntry {
  std::int64_t files = 0;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
};
static_assert(std::is_trivially_copyable_v<ExtensionEntry>);

// Copyable and movable like the map it wraps. 64-bit counters: 2^63 bytes
// is far beyond any tree. Not thread-safe; each worker keeps its own table.
class TallyTable final {
 public:
  using Row = std::pair<std::string, ExtensionEntry>;

  // Adds one file of |lines| lines and |bytes| bytes under |key|; a new key
  // starts at [1, lines, bytes].
  void Record(std::string_view key, std::int64_t lines, std::int64_t bytes);
  // Adds a whole entry (the sums of several files) under |key|.
  void Merge(std::string_view key, const ExtensionEntry& entry);

  void Clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // nullptr when |key| has no entry.
  const ExtensionEntry* Find(std::string_view key) const;

  // Every row, in ascending order of the key's bytes taken as unsigned.
  std::vector<Row> SortedRows() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, ExtensionEntry, Hash, std::equal_to<>>
      entries_;
};

}  // namespace zemb

#endif  // ZEMB_CORE_TALLY_H_
