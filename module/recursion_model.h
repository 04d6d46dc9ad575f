// The generic path's nest of calls, as the fast path must reproduce it: how
// deep the host's recursion is at each site of a walk, how deep a walk may
// go before the generic path would reach the host's recursion limit, and
// which traceback entries a failure at a site gains on its way out.
//
// With the host's own os.path functions, the generic dir_line_count of a
// directory counts each entry through map (+1), the per-entry step (+2),
// item_line_count (+3), then os.path.isdir or os.path.isfile (the call +4,
// its frame +5, stat.S_ISDIR +6 and stat.S_IFMT +7) and os.path.splitext
// (the call +4, its frame +5, genericpath._splitext +6, its string
// comparison +7). Every other call on the way (exists, listdir, join, open,
// os.stat, strip, print) stays below. Each directory level adds four calls.
// RecursionLimitTest checks that the generic path needs exactly this.
//
// That is 3.8 to 3.10's charge, where a file's count also checks for the
// room the host's own readlines would take below item_line_count (+8; +9
// on 3.8; see kReadLinesCalls). 2.7's eval loop calls functions in its
// language and builtin functions without charging the call, only the
// frame, and the module calls them the same way (CallHostWith1): there
// isdir, isfile and splitext peak at +6. 3.11 calls builtins without a
// charge, so a level costs three (the per-entry step, item_line_count,
// dir_line_count) and an entry's peak is the room for a file's lines,
// +7; 3.12 and later charge only frames of functions in the host's
// language (the module's functions count as such) against the limit,
// three a level with a peak of four, and keep a second count of calls
// through C against a fixed bound (see recursion_model.cc).

#ifndef ZEMB_MODULE_RECURSION_MODEL_H_
#define ZEMB_MODULE_RECURSION_MODEL_H_

#include <string>
#include <string_view>

#include "core/walker.h"

namespace zemb::module {

class RecursionModel {
 public:
  // A count by item_line_count (|item_mode|) or dir_line_count, called at
  // the host's recursion depth |call_depth| (inside the called function)
  // under the recursion limit |limit|.
  // |c_calls_left|: on 3.12 and later, how many more nested calls through
  // C the host allows (its second count); unused before.
  RecursionModel(bool item_mode, int call_depth, int limit, int c_calls_left);

  // The model of a count called now on this thread.
  static RecursionModel OfThisThread(bool item_mode);

  // The deepest directory, in names below the counted path, whose entries
  // the generic path can count without reaching the recursion limit;
  // negative when not even the counted path's can be.
  int DepthLimit() const;

  // The host's recursion depth inside the function of |site|: the
  // dir_line_count of a listing, the item_line_count of an entry.
  int DepthOf(WalkSite site) const;

  // Adds the traceback entries the generic path adds for a failure at
  // |site|, innermost first, up to (not including) the called function's
  // own. REQUIRES: an exception is set.
  void AddEntries(WalkSite site) const;

 private:
  const bool item_mode_;
  const int call_depth_;     // inside the called function
  const int top_dir_depth_;  // inside dir_line_count of the top directory
  const int limit_;
  const int c_calls_left_;
};

// Directories at which a walk on this thread was stopped by the depth
// limit. The generic path that takes over offers the fast path every level
// on its way down again, and each of those walks would stop at the same
// directory after walking everything above it once more: for a chain of
// directories that is cubic in its depth, minutes for a chain of 2,000
// under a limit of 8,000. A walk of |top| that would reach a remembered
// directory beyond its depth limit is not tried. Only ever a reason not to
// try: the generic path gives the same outcome, so a remembered directory
// that has gone costs nothing but time. Only touched with the interpreter
// lock held.
bool RefusalForeseen(std::string_view top, const RecursionModel& model);
// Never fails: a directory that cannot be remembered is not.
void RememberRefusal(const std::string& path);

}  // namespace zemb::module

#endif  // ZEMB_MODULE_RECURSION_MODEL_H_
