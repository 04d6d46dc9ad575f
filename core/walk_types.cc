/*
 * Joins directory and entry names into paths, and tells failures of one item from those that end a
 * walk.
 */
#include "core/walk_types.h"

#include <cerrno>

namespace zemb {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  JoinPathInto(dir, name, &joined);
  return joined;
}

void JoinPathInto(std::string_view dir, std::string_view name,
                  std::string* joined) {
  // Emptied before |dir| and |name| are read, so neither may view into *joined.
  joined->clear();
  joined->reserve(dir.size() + 1 + name.size());
  joined->append(dir);
  // "/" and "a" give "/a"; an empty |dir| adds no slash, keeping the name relative.
  if (!dir.empty() && dir.back() != '/') joined->push_back('/');
  joined->append(name);
}

bool SkippableFailure(const Status& status) {
  if (status.kind() != ErrorKind::kOSError &&
      status.kind() != ErrorKind::kIOError) {
    return false;
  }
  switch (status.error_number()) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return false;
    default:
      return true;
  }
}

}  // namespace zemb
