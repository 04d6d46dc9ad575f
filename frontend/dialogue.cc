/*
 * Counts the lines below each given path and writes one report block per path to the console.
 * ReportPieces runs the loop: a Walker calls the TallyingObserver, which fills the shared tally
 * table, and the rows of the block are read back from that table once the walk is over. The table
 * is emptied between paths, or the next block would include the earlier counts. RunDialogue puts
 * the prompt before this loop and a last read after it.
 */
#include "frontend/dialogue.h"

#include <optional>
#include <vector>

#include "core/extension_key.h"
#include "frontend/file_list.h"
#include "frontend/fixed_texts.h"
#include "frontend/report.h"

namespace zemb {
namespace {

// The comma cut: n commas give n + 1 pieces, empty ones included.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  // "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so the result is never
  // empty.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(texts::kPathSeparator, start);
    if (comma == std::string::npos) {
      pieces.emplace_back(text, start);
      return pieces;
    }
    pieces.emplace_back(text, start, comma - start);
    start = comma + std::string_view(texts::kPathSeparator).size();
  }
}

}  // namespace

Status TallyingObserver::OnFile(std::string_view path, std::int64_t lines,
                                std::int64_t bytes) {
  // The table is updated before the list, so when Add fails the file is already tallied, and the
  // failure ends the walk.
  table_.Record(ExtensionKey(path), lines, bytes);
  if (watcher_ != nullptr) watcher_->FileCounted(path, bytes);
  if (files_ != nullptr) return files_->Add(path, lines, bytes);
  return Status();
}

Status TallyingObserver::OnFileSubtotals(const KeySubtotal* rows,
                                         std::size_t count) {
  // These sums reach neither the watcher nor the list, which is why TakesSubtotals turns them down
  // while a list is set or the watcher wants files.
  for (std::size_t i = 0; i < count; ++i) table_.Merge(rows[i].key, rows[i].entry);
  return Status();
}

Status TallyingObserver::OnMissingDirectory(std::string_view path) {
  return console_.Write(MissingDirectoryLine(path));
}

Status TallyingObserver::OnSkipped(std::string_view path,
                                   const Status& status) {
  if (watcher_ != nullptr) watcher_->ItemSkipped(path, status);
  // OK lets the walk go on, with nothing added to the table for this item.
  return Status();
}

WalkOptions ReportWalkOptions(const DialogueServices& services) {
  WalkOptions options = services.walk_options;
  options.keep_going = services.report.keep_going;
  return options;
}

std::string MissingDirectoryLine(std::string_view path) {
  std::string line = texts::kMissingPrefix;
  line.append(" ").append(path).append(" ").append(texts::kMissingSuffix);
  line.append("\n");
  return line;
}

std::string PathExampleLine(std::string_view platform) {
  const bool windows =
      platform.find(texts::kPlatformWindows) != std::string_view::npos;
  return std::string(windows ? texts::kExampleWindows : texts::kExamplePosix) +
         "\n";
}

Status RefuseNulByte(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return Status();
  return Status::TypeError(
      "stat() argument 1 must be encoded string without null bytes, not str");
}

Status CountWatched(Walker& walker, CountWatcher* watcher,
                    const std::string& path, bool file_operand) {
  std::optional<std::int64_t> total;
  if (watcher != nullptr) watcher->WalkStarted(path);
  Status walked = file_operand ? walker.CountItem(path, &total)
                               : walker.CountDirectory(path, &total);
  if (watcher != nullptr) watcher->WalkEnded();
  return walked;
}

Status CountPiece(Walker& walker, WalkObserver& observer, CountWatcher* watcher,
                  bool keep_going, const std::string& path,
                  bool file_operand) {
  Status walked = CountWatched(walker, watcher, path, file_operand);
  // Going on past a path that is no directory, as past a folder that
  // cannot be listed: what concerns more than this path still stops.
  if (!walked.ok() && keep_going && SkippableFailure(walked)) {
    // The observer's answer replaces the failure: TallyingObserver gives OK, so ReportPieces goes
    // on and still writes a block for this path.
    return observer.OnSkipped(path, walked);
  }
  return walked;
}

Status ReportPieces(const DialogueServices& services,
                    const std::vector<std::string>& pieces, TallyTable& table,
                    CountWatcher* watcher) {
  Console& console = services.console;
  const ReportOptions& options = services.report;
  TallyingObserver observer(table, console, services.interrupted, watcher);
  Walker walker(services.file_system, observer, ReportWalkOptions(services));
  FileList files;
  // Set before the first walk, because OnFile and TakesSubtotals both look at this pointer.
  if (options.by_file) observer.set_files(&files);
  TallyTable all;  // --total
  double all_seconds = 0;
  for (const std::string& path : pieces) {
    if (Status s = RefuseNulByte(path); !s.ok()) return s;
    // This only picks the branch. The walker takes its own status, so a directory that vanishes
    // after this check is reported through OnMissingDirectory and still gets a block.
    const FileType type = services.file_system.Stat(path).type;
    if (type == FileType::kMissing) {
      std::string line = texts::kGivenPath;
      line.append(" ").append(path).append(" ");
      line.append(texts::kDoesNotExist).append("\n");
      if (Status s = console.Write(line); !s.ok()) return s;
      if (watcher != nullptr) watcher->PathMissing(path);
      continue;
    }
    if (watcher != nullptr) {
      if (Status s = console.Flush(); !s.ok()) return s;
    }
    // One list serves all paths, so this path's files start where the list ends now. After a
    // single file with a 5-byte path that is 25: 20 header bytes plus the path.
    const std::uint64_t files_begin = files.end();
    const double start = services.clock.Now();
    if (Status s = CountPiece(
            walker, observer, watcher, options.keep_going, path,
            options.file_operands && type == FileType::kRegular);
        !s.ok()) {
      return s;
    }
    std::vector<TallyTable::Row> rows = table.SortedRows();
    if (options.total) {
      for (const auto& [key, entry] : rows) all.Merge(key, entry);
    }
    SortRows(rows, options.sort);
    if (Status s = console.Write(FormatPathReport(path, rows)); !s.ok()) {
      return s;
    }
    // Covers the walk, the sorting and the writing of the rows, but not the by_file list written
    // below.
    const double elapsed = services.clock.Now() - start;
    if (Status s = console.Write(FormatTimeFooter(elapsed, options.show_time));
        !s.ok()) {
      return s;
    }
    if (options.by_file) {
      std::string lines;
      auto flush = [&]() {
        Status s = console.Write(lines);
        lines.clear();
        return s;
      };
      if (Status s = files.ForEach(files_begin, files.end(), options.sort,
                                   [&](const CountedFile& file) {
                                     AppendFileLine(lines, file.lines,
                                                    file.bytes, file.path);
                                     // Lines gather up to 65,536 bytes before they are written, so
                                     // a long list is not held whole in memory; the flush after
                                     // the loop writes the rest.
                                     if (lines.size() < (64 << 10)) {
                                       return Status();
                                     }
                                     return flush();
                                   });
          !s.ok()) {
        return s;
      }
      if (Status s = flush(); !s.ok()) return s;
    }
    if (options.total) all_seconds += elapsed;
    // Reached only when the whole block was written: after a failure the table keeps what was
    // counted.
    table.Clear();
  }
  if (options.total) {
    std::vector<TallyTable::Row> rows = all.SortedRows();
    SortRows(rows, options.sort);
    if (Status s = console.Write(FormatPathReport("Total", rows) +
                                 FormatTimeFooter(all_seconds, options.show_time));
        !s.ok()) {
      return s;
    }
  }
  return console.Write(std::string(texts::kBanner) + "\n");
}

Status RunDialogue(const DialogueServices& services, TallyTable& table,
                   CountWatcher* watcher) {
  Console& console = services.console;
  if (Status s = console.Write(PathExampleLine(services.platform)); !s.ok()) {
    return s;
  }
  std::string raw_path;
  if (Status s = console.ReadLine(texts::kPrompt, &raw_path); !s.ok()) return s;
  if (Status s =
          ReportPieces(services, SplitAtCommas(raw_path), table, watcher);
      !s.ok()) {
    return s;
  }
  // The text is dropped but the status is not: end of input here is returned as a failure,
  // although the reports are already written.
  std::string ignored;
  return console.ReadLine("", &ignored);
}

}  // namespace zemb
