// The console dialogue: example line, prompt, one report per typed path,
// the closing banner and the final wait. Its per-path loop also serves the
// program's argument mode, which has paths but no prompt.

#ifndef ZEMB_FRONTEND_DIALOGUE_H_
#define ZEMB_FRONTEND_DIALOGUE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tally.h"
#include "core/walker.h"
#include "frontend/report_order.h"
#include "system/console.h"
#include "system/file_system.h"
#include "system/status.h"

namespace zemb {

class FileList;

// Follows the walk of each counted path, for a progress display. The calls
// come on the thread that runs the dialogue, in this order per path:
// WalkStarted, FileCounted for each file (in walk order, with its path as
// the walk joined it), WalkEnded. WalkEnded comes as soon as the walk is
// over, whether it failed or not, and before anything of the path's report
// is written. With ReportOptions::keep_going, ItemSkipped comes for each
// item the walk skipped, in walk order among the FileCounted calls.
class CountWatcher {
 public:
  virtual ~CountWatcher() = default;
  virtual void WalkStarted(std::string_view path) = 0;
  virtual void FileCounted(std::string_view path, std::int64_t bytes) = 0;
  // |path| could not be opened, read or listed, for the reason |status|
  // (see WalkObserver::OnSkipped); it counts 0 and is recorded nowhere.
  virtual void ItemSkipped(std::string_view path, const Status& status) {
    (void)path;
    (void)status;
  }
  virtual void WalkEnded() = 0;
  // A path given to report does not exist (it gets its line all the same).
  virtual void PathMissing(std::string_view path) { (void)path; }
  // Whether FileCounted is wanted: when not, the walk may sum files as it
  // goes instead of telling each (the parallel walk's subtotals).
  virtual bool WantsFiles() const { return true; }
};

// One counted file, for a list of them under the report.
struct CountedFile {
  std::string path;  // as the walk joined it
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
};

// dir_line_count of |path| through |walker| (item_line_count with
// |file_operand|: a regular file named as a path), told to |watcher| (which
// may be null) as it starts and ends; the total is dropped, as the
// dialogue reads the tallies instead.
Status CountWatched(Walker& walker, CountWatcher* watcher,
                    const std::string& path, bool file_operand = false);

// The walk's effects as the dialogue shows them: each file tallied under
// its key in |table| (and told to |watcher| when there is one), each missing
// directory as a line on |console|, each skipped item told to |watcher|
// only.
class TallyingObserver final : public WalkObserver {
 public:
  TallyingObserver(TallyTable& table, Console& console,
                   std::function<bool()> interrupted = {},
                   CountWatcher* watcher = nullptr)
      : table_(table),
        console_(console),
        interrupted_(std::move(interrupted)),
        watcher_(watcher) {}

  // Each file counted from now on is also added to |files| (none: null).
  void set_files(FileList* files) { files_ = files; }

  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override;
  // Sums will do unless each file is listed or watched.
  bool TakesSubtotals() override {
    return files_ == nullptr && (watcher_ == nullptr || !watcher_->WantsFiles());
  }
  Status OnFileSubtotals(const KeySubtotal* rows, std::size_t count) override;
  Status OnMissingDirectory(std::string_view path) override;
  Status OnSkipped(std::string_view path, const Status& status) override;
  bool InterruptRequested() override {
    return interrupted_ && interrupted_();
  }

 private:
  TallyTable& table_;
  Console& console_;
  std::function<bool()> interrupted_;
  CountWatcher* watcher_;
  FileList* files_ = nullptr;
};

// "*** <path> *** does not exist\n"
std::string MissingDirectoryLine(std::string_view path);

// Does the host platform name contain "win"? Then paths are shown the
// Windows way in the example line.
std::string PathExampleLine(std::string_view platform);

// The TypeError the host's status call raises for a path holding a NUL
// byte, which no operating-system call can take; OK for any other path.
Status RefuseNulByte(std::string_view path);

// What the program's options add to the reports. All off in the dialogue.
struct ReportOptions {
  bool total = false;    // one more block, "Total", summing every path
  bool by_file = false;  // each counted file listed under its path's block
  // The walk skips what it cannot open, read or list (WalkOptions::
  // keep_going, whatever DialogueServices::walk_options says), telling each
  // to the watcher; JSON: each path's "errors". A path that is no
  // directory is then skipped the same way, with an empty report.
  bool keep_going = false;
  SortOrder sort;          // of the rows and of the by_file lists
  bool show_time = true;   // the time line of each block, JSON's "seconds"
  // A path naming a regular file is counted as a tree of that one file
  // (the dialogue fails on it, "Not a directory").
  bool file_operands = false;
};

struct DialogueServices {
  Console& console;
  Clock& clock;
  FileSystem& file_system;
  std::string platform;                // as the host names it ("linux2")
  std::function<bool()> interrupted;   // polled during the walk; may be empty
  WalkOptions walk_options = {};       // how many workers count
  ReportOptions report = {};
};

// Everything the dialogue prints after its prompt, for |pieces| in order:
// the "Given path" line of each piece that does not exist, the report block
// with its time line of each other piece (|table| emptied after each), then
// the COMPLETED banner. No example line, no prompt, no final wait. Each
// piece is used exactly as given. With a |watcher|, the console is flushed
// before each walk, so that what was written before is out ahead of any
// progress display. Stops at the first failure, as RunDialogue does.
// With |services.report|: the counted files under each block (lines, bytes,
// path, in walk order unless sorted, kept in a FileList meanwhile), and a
// block for all pieces before the banner; with keep_going the skipped items
// only go to |watcher|, and the walk of each piece goes on after them. A
// piece that does not exist is told to |watcher| (PathMissing).
Status ReportPieces(const DialogueServices& services,
                    const std::vector<std::string>& pieces, TallyTable& table,
                    CountWatcher* watcher = nullptr);

// Runs the whole dialogue once. On a failure (end of input at either read,
// a typed path that is not a directory, a file or directory below it that
// cannot be read, an interrupt) it stops at once and returns the failure;
// what was written so far has been handed to the console, and |table|
// keeps the files counted before the failure. |table| is emptied after
// each report, never before the first. |watcher| as for ReportPieces.
Status RunDialogue(const DialogueServices& services, TallyTable& table,
                   CountWatcher* watcher = nullptr);

// CountWatched, and with |keep_going| a |path| that is no directory (or
// fails in any other way SkippableFailure allows) told to
// |observer|.OnSkipped instead of failing.
Status CountPiece(Walker& walker, WalkObserver& observer, CountWatcher* watcher,
                  bool keep_going, const std::string& path,
                  bool file_operand = false);

// |services.walk_options| with keep_going as |services.report| says.
WalkOptions ReportWalkOptions(const DialogueServices& services);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_DIALOGUE_H_
