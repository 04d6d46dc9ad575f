// The walk path: the directories a walk is inside at a moment, from the
// outermost to the one being counted. A directory met again on it (reached
// through a link back up) counts 0 and is not entered, so a link cycle
// cannot count the same files over and over.

#ifndef ZEMB_CORE_WALK_PATH_H_
#define ZEMB_CORE_WALK_PATH_H_

#include <cstdint>
#include <vector>

#include "system/file_system.h"

namespace zemb {

// What makes two paths the same directory: device and inode, links
// followed.
struct DirectoryId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  static DirectoryId Of(const FileStatus& status) {
    return DirectoryId{status.device, status.inode};
  }
  bool operator==(const DirectoryId&) const = default;
};

// One directory a walk has entered and not yet left, linked to the one it
// lies in (null for the outermost the walk entered).
struct WalkPathLink {
  DirectoryId id;
  const WalkPathLink* up = nullptr;
};

// Is the directory |id| on the walk path: one of those from |innermost| up,
// or one of |outer|, the directories the caller's own walk is inside?
bool OnWalkPath(DirectoryId id, const WalkPathLink* innermost,
                const std::vector<DirectoryId>& outer);

}  // namespace zemb

#endif  // ZEMB_CORE_WALK_PATH_H_
