// CountPaths: the walk behind the Python API's zemb.count, in plain C++.
//
// It counts each path as `zemb --json` does (the same existence test, walk,
// filters and per-path results), with no console and no global state: a
// call owns everything it uses, so any number of threads may count at once.
// The binding (pyapi/zemb_api.cc) turns the results into Python objects.

#ifndef ZEMB_PYAPI_COUNT_PATHS_H_
#define ZEMB_PYAPI_COUNT_PATHS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tally.h"
#include "frontend/dialogue.h"
#include "frontend/json_report.h"
#include "frontend/language_report.h"
#include "system/file_system.h"
#include "system/status.h"

namespace zemb {

struct CountRequest {
  std::vector<std::string> paths;     // each used exactly as given
  std::vector<std::string> excludes;  // globs matched against entry names
  bool git = false;                   // only what each path's Git index tracks
  // The source-tree rules, as zemb's argument mode has them by default:
  // VCS folders and what ignore files leave out are not walked, binary
  // files are not counted (both told in PathCount::skipped). Until the
  // walk filter has them, the binding refuses all but these defaults.
  bool ignore = true;
  bool binary = false;  // count binary files too
  bool follow = true;   // false: leave symbolic links out (zemb -P)
  bool unique = false;  // each file (device and inode) once a path
  std::vector<std::string> exclude_dirs;  // globs against folder names
  std::vector<std::string> include_exts;  // report keys; empty: every one
  std::vector<std::string> exclude_exts;
  bool by_file = false;    // PathTally::files filled in
  bool keep_going = true;  // skip what cannot be read, go on
  // Rows per language (PathCount::languages) instead of per extension,
  // as zemb --languages: binary files are left out and counted.
  bool languages = false;
  int threads = 0;  // workers; 0: every processor
  // Whether the hooks want the folder of the latest file: then every file
  // is reported on its own, which costs a little on trees of small files.
  bool watch_folders = false;
};

// What one path gave, as `zemb --json` reports it.
struct PathCount {
  std::string path;  // as given
  bool exists = false;
  // Below are only set when the path exists.
  std::vector<TallyTable::Row> rows;  // in key order
  // With languages, instead of rows and files: in name order, "Other"
  // last.
  std::vector<LanguageRow> languages;
  std::vector<LanguageFile> language_files;
  std::vector<std::string> missing;  // folders that vanished, walk order
  double seconds = 0;                // wall-clock time of the walk
  std::vector<CountedFile> files;    // with by_file, walk order
  std::vector<SkippedItem> errors;   // with keep_going, walk order
  // What was passed over on purpose, by reason ({"ignored", 3}); empty
  // while the walk passes nothing over.
  std::vector<std::pair<std::string, std::int64_t>> skipped;
};

// What the walk has counted so far, over all paths of the call.
struct CountSoFar {
  std::int64_t files = 0;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  // The folder of the latest file counted (the walked path before the
  // first); with CountRequest::watch_folders only, else the walked path.
  std::string_view folder;
};

class CountHooks {
 public:
  virtual ~CountHooks() = default;
  // Polled on the calling thread between entries, between the blocks of a
  // file and, while the walk waits for its workers, every 20 ms or so. True
  // stops the walk, which then returns Status::Interrupted().
  virtual bool Stop(const CountSoFar& so_far) = 0;
};

// Counts |request.paths| in order through |file_system|, one PathCount
// each into *counts (a path that does not exist has exists false). Stops
// at the first failure (without keep_going: a path that is no directory, a
// file or directory that cannot be read; always: a path with a NUL byte,
// memory, Stop) and returns it; *counts then holds what came before. With
// keep_going a path that is no directory is one of its own errors.
// With git, a path that lies in no work tree stops the call before
// anything is counted: *git_problem is then the sentence that says so (it
// names the path) and the status is OK; otherwise *git_problem is empty.
Status CountPaths(const CountRequest& request, FileSystem& file_system,
                  CountHooks& hooks, std::vector<PathCount>* counts,
                  std::string* git_problem);

}  // namespace zemb

#endif  // ZEMB_PYAPI_COUNT_PATHS_H_
