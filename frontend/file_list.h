// The counted files of a --by-file report, kept in a scratch file instead
// of memory, so that a report of millions of files takes no more memory
// than one of a few (in walk order; a list sorted by lines or bytes holds
// 16 bytes a file while it is written).

#ifndef ZEMB_FRONTEND_FILE_LIST_H_
#define ZEMB_FRONTEND_FILE_LIST_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "frontend/dialogue.h"
#include "frontend/report_order.h"
#include "system/scratch_file.h"
#include "system/status.h"

namespace zemb {

// Move-only (it owns its scratch file). Not thread-safe.
class FileList final {
 public:
  // Appends one file; the scratch file is made at the first. A failure
  // (no room in $TMPDIR) names the folder.
  Status Add(std::string_view path, std::int64_t lines, std::int64_t bytes);
  // The position after the last file added: the files of one walk lie
  // between its position before and after.
  std::uint64_t end() const { return file_.size(); }

  // Calls |each| for every file added between |begin| and |end| (two
  // positions end() gave), in |order|: walk order, unless the order sorts
  // by lines or bytes; reversed with order.reverse. Stops at the first
  // failure of |each| or of reading, and returns it.
  Status ForEach(std::uint64_t begin, std::uint64_t end, SortOrder order,
                 const std::function<Status(const CountedFile&)>& each);

 private:
  Status ForEachInWalkOrder(
      std::uint64_t begin, std::uint64_t end,
      const std::function<Status(std::uint64_t, const CountedFile&)>& each);

  ScratchFile file_;
};

}  // namespace zemb

#endif  // ZEMB_FRONTEND_FILE_LIST_H_
