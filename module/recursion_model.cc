#include "module/recursion_model.h"

#include <algorithm>
#include <new>
#include <vector>

#include "module/interpreter_state.h"
#include "module/traceback_entry.h"

namespace zemb::module {
namespace {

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

RecursionModel::RecursionModel(bool item_mode, int call_depth, int limit,
                               int c_calls_left)
    : item_mode_(item_mode),
      call_depth_(call_depth),
      top_dir_depth_(item_mode ? call_depth + 1 : call_depth),
      limit_(limit),
      c_calls_left_(c_calls_left) {}

RecursionModel RecursionModel::OfThisThread(bool item_mode) {
  PyThreadState* thread = PyThreadState_GET();
  return RecursionModel(item_mode, RecursionDepth(thread),
                        Py_GetRecursionLimit(), CCallsLeft(thread));
}

int RecursionModel::DepthLimit() const {
  const int room = limit_ - kEntryPeak - top_dir_depth_;
  if (room < 0) return -1;
  int levels = room / kCallsPerLevel;
  if (kCCallsCounted) {
    // The calls through C made from here down.
    const int c_room = c_calls_left_ - kCEntryPeak;
    if (c_room < 0) return -1;
    levels = std::min(levels, c_room / kCCallsPerLevel);
  }
  return levels;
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
