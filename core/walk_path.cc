/*
 * Compares device and inode, first up the chain of links, then through |outer|; with both empty
 * nothing matches.
 */
#include "core/walk_path.h"

#include <algorithm>

namespace zemb {

bool OnWalkPath(DirectoryId id, const WalkPathLink* innermost,
                const std::vector<DirectoryId>& outer) {
  for (const WalkPathLink* link = innermost; link != nullptr; link = link->up) {
    if (link->id == id) return true;
  }
  return std::find(outer.begin(), outer.end(), id) != outer.end();
}

}  // namespace zemb
