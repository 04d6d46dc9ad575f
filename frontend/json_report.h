// The counts of several paths as one JSON document, for programs to read.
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
// [{"path": "proj/main.py", "lines": 4, "bytes": 33}, ...] in walk order;
// with keep_going "errors": [{"path": "proj/secret", "errno": 13,
// "message": "Permission denied"}, ...] for what the walk skipped, in walk
// order (the path of the skipped item, the strerror text); with total the
// document ends in "total": {"extensions": [...], "total": {...},
// "seconds": ...} over all paths.
//
// Paths and extension keys are bytes. Where one is valid UTF-8 it is the
// JSON text as it stands. Where it is not, the text shows each ill-formed
// byte as U+FFFD and a sibling member, "path_hex" or "extension_hex", holds
// every byte in hex, so the exact bytes always come back. The document thus
// stays valid UTF-8 for every reader.

#ifndef ZEMB_FRONTEND_JSON_REPORT_H_
#define ZEMB_FRONTEND_JSON_REPORT_H_

#include <optional>
#include <string>
#include <vector>

#include "core/tally.h"
#include "frontend/dialogue.h"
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
  std::vector<CountedFile> files;  // with ReportOptions::by_file
  std::vector<SkippedItem> errors;  // in walk order (keep_going)
  // What the source-tree rules left out, when they were applied: written
  // as "skipped": {"ignored": N, "binary": N}.
  struct Skipped {
    std::int64_t ignored = 0;  // entries (a folder once, not what it holds)
    std::int64_t binary = 0;   // files
  };
  std::optional<Skipped> skipped;
};

// Counts each of |paths| as ReportPieces does (the same existence test,
// walk and emptying of |table| after each path), into |tallies| instead of
// onto the console: nothing is written to |services.console|. Stops at the
// first failure with what was tallied before it in |tallies|. With
// keep_going each skipped item goes to its path's errors and to |watcher|.
Status TallyPaths(const DialogueServices& services,
                  const std::vector<std::string>& paths, TallyTable& table,
                  CountWatcher* watcher, std::vector<PathTally>* tallies);

// The document above, indented by two blanks, with a final line end.
std::string FormatJsonDocument(const std::vector<PathTally>& tallies,
                               const ReportOptions& options = {});

}  // namespace zemb

#endif  // ZEMB_FRONTEND_JSON_REPORT_H_
