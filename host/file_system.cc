/*
 * Builds directory entries from the plain name listing, each with an unknown hint; names listed
 * before a failure come back with its status.
 */
#include "host/file_system.h"

namespace zemb {

Status FileSystem::ListDirectoryEntries(const std::string& path,
                                        std::vector<DirEntry>* entries) {
  std::vector<std::string> names;
  Status s = ListDirectory(path, &names);
  entries->clear();
  entries->reserve(names.size());
  for (std::string& name : names) {
    entries->push_back(DirEntry{std::move(name), EntryHint::kUnknown});
  }
  return s;
}

}  // namespace zemb
