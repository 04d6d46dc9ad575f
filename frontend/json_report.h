// What the walks of several paths gave, and that as one document for
// programs to read: JSON here; CSV, TSV and Markdown in
// frontend/report_writer.h. The JSON document:
//
//   {"paths": [
//     {"path": "proj", "exists": true,
//      "extensions": [{"extension": ".py", "files": 2, "lines": 5,
//                      "bytes": 38}, ...],
//      "total": {"files": 5, "lines": 9, "bytes": 67},
//      "missing": [{"path": "proj/gone"}],
//      "seconds": 0.0012},
//     {"path": "nope", "exists": false}]}
//
// With ReportOptions::by_file each existing path also has "files":
// [{"path": "proj/main.py", "lines": 4, "bytes": 33}, ...] (walk order
// unless sorted); with keep_going "errors": [{"path": "proj/secret",
// "errno": 13, "message": "Permission denied"}, ...] for what the walk
// skipped, in walk order (the path of the skipped item, the strerror
// text); with total the document ends in "total": {"extensions": [...],
// "total": {...}, "seconds": ...} over all paths. Without show_time there
// are no "seconds". Rows and files come in ReportOptions::sort order.
//
// Paths and extension keys are bytes. Where one is valid UTF-8 it is the
// JSON text as it stands. Where it is not, the text shows each ill-formed
// byte as U+FFFD and a sibling member, "path_hex" or "extension_hex", holds
// every byte in hex, so the exact bytes always come back. The document thus
// stays valid UTF-8 for every reader.

#ifndef ZEMB_FRONTEND_JSON_REPORT_H_
#define ZEMB_FRONTEND_JSON_REPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tally.h"
#include "frontend/dialogue.h"
#include "frontend/file_list.h"
#include "system/status.h"

namespace zemb {

// An item the walk skipped (ReportOptions::keep_going): its path as the
// walk joined it, and why.
struct SkippedItem {
  std::string path;
  Status status;
};

// What one path gave.
struct PathTally {
  std::string path;  // as given
  bool exists = false;
  // Below are only set when the path exists.
  std::vector<TallyTable::Row> rows;  // in key order
  // Directories that vanished during the walk, in walk order.
  std::vector<std::string> missing;
  double seconds = 0;  // wall-clock time of the walk
  // With ReportOptions::by_file: the path's files, between these two
  // positions of the FileList.
  std::uint64_t files_begin = 0;
  std::uint64_t files_end = 0;
  std::vector<SkippedItem> errors;  // in walk order (keep_going)
  // Counts of what was passed over on purpose, by reason, in the order
  // given ({"ignored", 3}, {"binary", 1}); written as "skipped" when not
  // empty.
  std::vector<std::pair<std::string, std::int64_t>> skipped;
  // Rows by another key than the extension, such as a language: each its
  // name and its named counts, in order ({"C", {{"files", 2}, {"code",
  // 14}, {"comment", 1}, {"blank", 1}}}); written as "languages" when not
  // empty, each row {"language": name, counts...}.
  struct NamedRow {
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> counts;
  };
  std::vector<NamedRow> languages;
};

// Counts each of |paths| as ReportPieces does (the same existence test,
// walk and emptying of |table| after each path), into |tallies| instead of
// onto the console: nothing is written to |services.console|. Stops at the
// first failure with what was tallied before it in |tallies|. With
// keep_going each skipped item goes to its path's errors and to |watcher|,
// and so does a path that is no directory (its rows then empty). With
// by_file the counted files go to |files| (which must then not be null).
// A path that does not exist is told to |watcher| (PathMissing).
Status TallyPaths(const DialogueServices& services,
                  const std::vector<std::string>& paths, TallyTable& table,
                  CountWatcher* watcher, std::vector<PathTally>* tallies,
                  FileList* files = nullptr);

// The document above, indented by two blanks, with a final line end, in
// pieces of a few dozen KiB to |sink| (the files read from |files|).
Status WriteJsonDocument(const std::vector<PathTally>& tallies,
                         const ReportOptions& options, FileList* files,
                         const std::function<Status(std::string_view)>& sink);

// The same document as one string, without files.
std::string FormatJsonDocument(const std::vector<PathTally>& tallies,
                               const ReportOptions& options = {});

}  // namespace zemb

#endif  // ZEMB_FRONTEND_JSON_REPORT_H_
