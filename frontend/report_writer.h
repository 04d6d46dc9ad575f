// The report of several paths in a form for other programs and documents:
// JSON (frontend/json_report.h), CSV, TSV or Markdown. Each is written
// once every path is counted, from rows held per path and files read back
// from the FileList, in pieces of about 64 KiB: memory does not grow with
// the number of files.
//
// CSV (RFC 4180: CRLF line ends, a field quoted when it holds a comma, a
// double quote, CR or LF, a quote inside doubled) and TSV (LF line ends,
// no quoting; in a field a backslash is written "\\", a tab "\t", a line
// feed "\n" and a carriage return "\r") have one header row, then one row
// per existing DIR and extension:
//   dir,dir_hex,extension,extension_hex,files,lines,bytes
// or, with by_file, one row per counted file instead:
//   dir,dir_hex,path,path_hex,lines,bytes
// With total (and without by_file) the rows over all DIRs follow, with an
// empty dir (no DIR can be empty: "" never exists). A DIR that does not
// exist has no rows.
//
// Markdown has one section per DIR ("### DIR"), a table of its extensions
// with a bold total row, and with by_file a table of its files; a DIR that
// does not exist says so; with total a section "### All DIRs" ends it. In
// a cell "\", "|", "*", "_", "`", "<", ">", "[", "]" and "~" are escaped
// with a backslash, and a tab, line feed and carriage return are written
// "\t", "\n" and "\r".
//
// Names in every format: paths and keys are bytes. One that is valid UTF-8
// is written as it stands. In one that is not, each ill-formed byte shows
// as U+FFFD, and its hex (two lower-case digits a byte) comes with it: the
// "_hex" member in JSON, the "_hex" column in CSV and TSV (empty when the
// name is valid UTF-8), " (hex ...)" after it in Markdown.

#ifndef ZEMB_FRONTEND_REPORT_WRITER_H_
#define ZEMB_FRONTEND_REPORT_WRITER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/json_report.h"
#include "frontend/report_order.h"
#include "system/status.h"

namespace zemb {

// Writes |tallies| in |format| (anything but kText) to |sink|; the files of
// each path come from |files| with options.by_file. Stops at the first
// failure of |sink| or of reading |files|.
// Appends |text| (UTF-8 already) to |out| as the text of a Markdown cell,
// escaped as said above.
void AppendMarkdownCellText(std::string& out, std::string_view text);

// Appends |text| to |out| as one CSV field (|tsv| false) or TSV field,
// quoted or escaped as said above.
void AppendDelimitedField(std::string& out, std::string_view text, bool tsv);

Status WriteDocument(ReportFormat format, const std::vector<PathTally>& tallies,
                     const ReportOptions& options, FileList* files,
                     const std::function<Status(std::string_view)>& sink);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_REPORT_WRITER_H_
