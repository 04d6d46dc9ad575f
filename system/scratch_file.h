// A temporary file of the process's own, for what would otherwise grow in
// memory with the number of files walked: it has no name on disk (or loses
// it at once), so it goes away with the process however that ends.

#ifndef ZEMB_SYSTEM_SCRATCH_FILE_H_
#define ZEMB_SYSTEM_SCRATCH_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "system/status.h"
#include "system/unique_fd.h"

namespace zemb {

// Move-only, as the descriptor it owns. Not thread-safe.
class ScratchFile final {
 public:
  ScratchFile() = default;
  ScratchFile(ScratchFile&&) = default;
  ScratchFile& operator=(ScratchFile&&) = default;

  // Opens a new, empty scratch file in $TMPDIR (or /tmp when that is unset
  // or empty). The failure names that folder.
  Status Open();
  bool is_open() const { return fd_.get() >= 0; }

  // Appends |data| at the end; data is buffered and written in large
  // blocks. REQUIRES: is_open().
  Status Append(std::string_view data);
  // Bytes appended so far.
  std::uint64_t size() const { return written_ + buffer_.size(); }
  // Reads up to |size| bytes at |offset| (into |out|, replaced) of what was
  // appended; fewer only at the end. REQUIRES: is_open().
  Status ReadAt(std::uint64_t offset, std::size_t size, std::string* out);

 private:
  Status FlushBuffer();

  UniqueFd fd_;
  std::string folder_;
  std::string buffer_;           // appended, not written yet
  std::uint64_t written_ = 0;    // bytes in the file itself
};

}  // namespace zemb

#endif  // ZEMB_SYSTEM_SCRATCH_FILE_H_
