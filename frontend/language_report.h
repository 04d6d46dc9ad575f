// The language mode's reports: per path, one row per language with its
// files, code, comment and blank lines, all lines and bytes; as text or as
// one JSON document.
//
// Text, per existing path:
//
//   Path      :  proj
//   Directory :  proj
//   ================================================================================
//   Language              Files      Code   Comment     Blank      Lines Bytes
//   ================================================================================
//   C                         2        10         4         2         16 310
//   Other                     1         3         0         0          3 12
//   --------------------------------------------------------------------------------
//   Total                     3        13         4         2         19 322
//   ================================================================================
//   Time consumed 0.01 seconds
//   ################################################################################
//
// then, with by_file, a line per file ("<language> <code> <comment> <blank>
// <lines> <bytes> <path>", "Other" files with their extension: "Other .xyz");
// after all paths the "Total" block (total) and the COMPLETED banner.
//
// JSON:
//
//   {"paths": [
//     {"path": "proj", "exists": true,
//      "languages": [{"language": "C", "files": 2, "code": 10, "comment": 4,
//                     "blank": 2, "lines": 16, "bytes": 310}, ...],
//      "total": {"files": 3, "code": 13, ..., "bytes": 322},
//      "skipped": {"binary": 0},
//      "missing": [...], "seconds": 0.0012,
//      "files": [{"path": "proj/a.c", "language": "C", "code": 5, ...}],
//      "errors": [...]},
//     {"path": "nope", "exists": false}],
//    "total": {"languages": [...], "total": {...}, "seconds": ...}}
//
// ("files" with by_file; an "Other" file has "extension" too; "errors"
// with keep_going; the last "total" with total.) Rows are in the order of
// the language names, "Other" last, unless ReportOptions::sort says
// otherwise (ext: by name; files, lines, bytes: largest first); "seconds"
// only with show_time.
//
// A file whose first block holds a NUL byte is binary: not counted, only
// in "skipped". For every counted file code + comment + blank = lines,
// the line count the default report gives it.

#ifndef ZEMB_FRONTEND_LANGUAGE_REPORT_H_
#define ZEMB_FRONTEND_LANGUAGE_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/content_scan.h"
#include "frontend/dialogue.h"
#include "frontend/json_report.h"
#include "system/status.h"

namespace zemb {

struct LanguageCounts {
  std::int64_t files = 0;
  std::int64_t code = 0;
  std::int64_t comment = 0;
  std::int64_t blank = 0;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  void Add(const LanguageCounts& other);
};

struct LanguageRow {
  std::string language;
  LanguageCounts counts;
};

struct LanguageFile {
  std::string path;  // as the walk joined it
  std::string language;
  std::string extension;  // "Other" files only (ExtensionKey)
  LanguageCounts counts;  // files 1
};

struct LanguagePathTally {
  std::string path;  // as given
  bool exists = false;
  std::vector<LanguageRow> rows;  // in name order, "Other" last
  std::int64_t binary = 0;        // files skipped as binary
  std::vector<std::string> missing;
  double seconds = 0;
  std::vector<LanguageFile> files;  // with by_file
  std::vector<SkippedItem> errors;  // with keep_going
};

// The names of the scanner's groups (ContentFacts::group indexes it; -1
// and anything outside it is "Other").
using LanguageNames = std::vector<std::string>;

// Counts each of |paths| like TallyPaths, with |scanners| giving each
// file's language and lines. Stops at the first failure with the paths
// tallied before it in |tallies| (not the one that failed).
Status TallyLanguages(const DialogueServices& services,
                      const std::vector<std::string>& paths,
                      const LanguageNames& names,
                      const ContentScannerFactory* scanners,
                      CountWatcher* watcher,
                      std::vector<LanguagePathTally>* tallies);

// The text above: the "Given path ... does not exist" line of a path that
// does not exist, the block of each other path, the Total block and the
// banner. |complete|: false after a failure, leaving out what comes after
// the last path (Total, banner).
std::string FormatLanguageText(const std::vector<LanguagePathTally>& tallies,
                               const ReportOptions& options, bool complete);

// The JSON document above, indented by two blanks, with a final line end.
std::string FormatLanguageJson(const std::vector<LanguagePathTally>& tallies,
                               const ReportOptions& options);

// CSV (|csv|, RFC 4180) or TSV, quoted and escaped as the extension report
// (frontend/report_writer.h): a header, then a row per existing DIR and
// language, "dir,dir_hex,language,files,code,comment,blank,lines,bytes";
// with by_file a row per file instead, "dir,dir_hex,path,path_hex,language,
// extension,code,comment,blank,lines,bytes" (extension for Other files);
// with total (and without by_file) the rows over all DIRs, dir empty.
std::string FormatLanguageDelimited(
    const std::vector<LanguagePathTally>& tallies, const ReportOptions& options,
    bool csv);

// Markdown: a section per DIR ("### DIR") with a table of its languages and
// a bold total row, with by_file a table of its files; "### All DIRs" with
// total.
std::string FormatLanguageMarkdown(
    const std::vector<LanguagePathTally>& tallies,
    const ReportOptions& options);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_LANGUAGE_REPORT_H_
