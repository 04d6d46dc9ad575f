#include "module/recursion_model.h"

#include <algorithm>
#include <new>
#include <vector>

#include "module/traceback_entry.h"

namespace zemb::module {
namespace {

// See the header: the peak above a directory's dir_line_count reached while
// counting one of its entries, and the calls each level adds.
constexpr int kEntryPeak = 7;
constexpr int kCallsPerLevel = 4;

constexpr std::size_t kRememberedRefusals = 64;

// Made at first use and never destroyed, so neither a thread's exit nor the
// process's touches it.
std::vector<std::string>& RefusedDirectories() {
  static auto* const refused = new std::vector<std::string>();
  return *refused;
}

// The depth of |path| in names below |top|, as the walk joins them (one "/"
// unless the directory ends with one; names hold none); negative when
// |path| is not below |top|.
int DepthBelow(std::string_view top, std::string_view path) {
  if (top.empty() || path.size() <= top.size() ||
      path.compare(0, top.size(), top) != 0) {
    return -1;
  }
  std::size_t start = top.size();
  if (top.back() != '/') {
    if (path[start] != '/') return -1;
    ++start;
  }
  return 1 +
         static_cast<int>(std::count(path.begin() + start, path.end(), '/'));
}

}  // namespace

RecursionModel::RecursionModel(bool item_mode, int call_depth, int limit)
    : item_mode_(item_mode),
      call_depth_(call_depth),
      top_dir_depth_(item_mode ? call_depth + 1 : call_depth),
      limit_(limit) {}

int RecursionModel::DepthLimit() const {
  const int room = limit_ - kEntryPeak - top_dir_depth_;
  return room < 0 ? -1 : room / kCallsPerLevel;
}

int RecursionModel::DepthOf(WalkSite site) const {
  if (site.listing) return top_dir_depth_ + kCallsPerLevel * site.depth;
  if (site.depth == 0) return call_depth_;
  return top_dir_depth_ + kCallsPerLevel * site.depth - 1;
}

void RecursionModel::AddEntries(WalkSite site) const {
  for (;;) {
    if (!site.listing) {
      if (site.depth == 0) return;
      AddTracebackEntry(TracebackName::kItemLineCount);
      AddTracebackEntry(TracebackName::kPerEntryStep);
      site = WalkSite{site.depth - 1, true};
    } else {
      if (site.depth == 0) {
        if (item_mode_) AddTracebackEntry(TracebackName::kDirLineCount);
        return;
      }
      AddTracebackEntry(TracebackName::kDirLineCount);
      site.listing = false;
    }
  }
}

bool RefusalForeseen(std::string_view top, const RecursionModel& model) {
  for (const std::string& path : RefusedDirectories()) {
    if (DepthBelow(top, path) > model.DepthLimit()) return true;
  }
  return false;
}

void RememberRefusal(const std::string& path) {
  try {
    std::vector<std::string>& refused = RefusedDirectories();
    if (path.empty() ||
        std::find(refused.begin(), refused.end(), path) != refused.end()) {
      return;
    }
    if (refused.size() == kRememberedRefusals) refused.erase(refused.begin());
    refused.push_back(path);
  } catch (const std::bad_alloc&) {
    // Only a reason not to try again: the generic path gives the same.
  }
}

}  // namespace zemb::module
