#include "pyapi/count_paths.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/extension_key.h"
#include "core/tally.h"
#include "core/walker.h"
#include "frontend/dialogue.h"
#include "source/binary_scan.h"
#include "source/language_scanner.h"
#include "source/walk_filter.h"
#include "system/posix_console.h"

namespace zemb {
namespace {

// Most calls count small trees, for which starting the walk's workers
// (about 2 ms) costs more than the walk itself; the module's fast path
// measured the same budget.
constexpr std::int64_t kSoloNanoseconds = 3 * 1000 * 1000;

// Tallies each path's files, keeps its missing directories and skipped
// items, and keeps the running sums that the hooks are shown.
class ApiObserver final : public WalkObserver {
 public:
  // |names|: the scanner's groups with languages, else null.
  ApiObserver(TallyTable& table, CountHooks& hooks, bool watch_folders,
              const LanguageNames* names)
      : table_(table),
        hooks_(hooks),
        watch_folders_(watch_folders),
        names_(names) {}

  void BeginPath(PathCount* tally, bool by_file) {
    tally_ = tally;
    by_file_ = by_file;
    files_ = by_file && names_ == nullptr ? &tally->files : nullptr;
    folder_ = tally->path;
    binary_ = 0;
    languages_.clear();
  }

  // With languages: the path's rows in name order, "Other" last, and the
  // binary files left out, as zemb --languages reports them.
  void EndPath() {
    if (names_ == nullptr) return;
    std::vector<LanguageRow>& rows = tally_->languages;
    const LanguageCounts* other = nullptr;
    for (const auto& [group, counts] : languages_) {
      if (group < 0) {
        other = &counts;
      } else {
        rows.push_back(LanguageRow{(*names_)[group], counts});
      }
    }
    std::sort(rows.begin(), rows.end(),
              [](const LanguageRow& a, const LanguageRow& b) {
                return a.language < b.language;
              });
    if (other != nullptr) rows.push_back(LanguageRow{"Other", *other});
    tally_->skipped.emplace_back("binary", binary_);
  }

  Status OnScannedFile(std::string_view path, std::int64_t lines,
                       std::int64_t bytes, const ContentFacts& facts) override {
    if (names_ == nullptr)
      return WalkObserver::OnScannedFile(path, lines, bytes, facts);
    if (facts.skip) {
      ++binary_;
      return Status();
    }
    const std::int32_t group =
        facts.group < 0 ||
                static_cast<std::size_t>(facts.group) >= names_->size()
            ? -1
            : facts.group;
    const LanguageCounts counts{1,           facts.code, facts.comment,
                                facts.blank, lines,      bytes};
    languages_[group].Add(counts);
    if (by_file_) {
      LanguageFile file{std::string(path),
                        group < 0 ? "Other" : (*names_)[group], "", counts};
      if (group < 0) file.extension = std::string(ExtensionKey(path));
      tally_->language_files.push_back(std::move(file));
    }
    Watch(path, lines, bytes);
    return Status();
  }

  // Sums will do unless each file is listed or its folder watched: they
  // spare the walk one call per file.
  bool TakesSubtotals() override {
    return files_ == nullptr && !watch_folders_;
  }

  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    table_.Record(ExtensionKey(path), lines, bytes);
    if (files_ != nullptr) {
      files_->push_back(CountedFile{std::string(path), lines, bytes});
    }
    Watch(path, lines, bytes);
    return Status();
  }

  Status OnFileSubtotals(const KeySubtotal* rows, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      table_.Merge(rows[i].key, rows[i].entry);
      so_far_.files += rows[i].entry.files;
      so_far_.lines += rows[i].entry.lines;
      so_far_.bytes += rows[i].entry.bytes;
    }
    return Status();
  }

  Status OnMissingDirectory(std::string_view path) override {
    tally_->missing.emplace_back(path);
    return Status();
  }

  Status OnSkipped(std::string_view path, const Status& status) override {
    tally_->errors.push_back(SkippedItem{std::string(path), status});
    return Status();
  }

  bool InterruptRequested() override {
    so_far_.folder = folder_;
    return hooks_.Stop(so_far_);
  }

 private:
  // One more counted file in the sums the hooks see.
  void Watch(std::string_view path, std::int64_t lines, std::int64_t bytes) {
    if (watch_folders_) {
      const std::size_t slash = path.rfind('/');
      folder_.assign(
          path.substr(0, slash == std::string_view::npos ? 0 : slash));
    }
    ++so_far_.files;
    so_far_.lines += lines;
    so_far_.bytes += bytes;
  }

  TallyTable& table_;
  CountHooks& hooks_;
  const bool watch_folders_;
  const LanguageNames* names_;
  PathCount* tally_ = nullptr;
  bool by_file_ = false;
  std::vector<CountedFile>* files_ = nullptr;
  std::map<std::int32_t, LanguageCounts> languages_;  // -1: Other
  std::int64_t binary_ = 0;
  std::string folder_;
  CountSoFar so_far_;
};

}  // namespace

Status CountPaths(const CountRequest& request, FileSystem& file_system,
                  CountHooks& hooks, std::vector<PathCount>* counts,
                  std::string* git_problem) {
  git_problem->clear();
  FileSystem* walked = &file_system;
  // Only when an option asks for it: without, the walk sees the file
  // system itself, as zemb's does.
  std::unique_ptr<WalkFilter> filter;
  if (!request.excludes.empty() || request.git || request.ignore ||
      !request.follow || request.unique || !request.exclude_dirs.empty() ||
      !request.include_exts.empty() || !request.exclude_exts.empty()) {
    WalkFilterOptions filter_options;
    filter_options.excludes = request.excludes;
    filter_options.git = request.git;
    filter_options.ignore_rules = request.ignore;
    filter_options.no_follow = !request.follow;
    filter_options.unique = request.unique;
    filter_options.exclude_dirs = request.exclude_dirs;
    filter_options.include_exts = request.include_exts;
    filter_options.exclude_exts = request.exclude_exts;
    filter = std::make_unique<WalkFilter>(file_system, filter_options);
    walked = filter.get();
    if (request.git && !filter->LoadGit(request.paths, git_problem)) {
      return Status();
    }
  }

  // Languages: every file is read by the language scanner, which also
  // tells binary files.
  std::unique_ptr<LanguageScannerFactory> scanners;
  LanguageNames names;
  if (request.languages) {
    scanners = std::make_unique<LanguageScannerFactory>();
    for (const Language& language : scanners->table().languages()) {
      names.push_back(language.name);
    }
  }
  TallyTable table;
  ApiObserver observer(table, hooks, request.watch_folders,
                       request.languages ? &names : nullptr);
  WalkOptions options;
  options.threads =
      request.threads > 0 ? request.threads : AvailableProcessors();
  // The workers are this walk's own and end with it, so their private
  // descriptor tables never reach the host's other threads.
  options.private_descriptor_tables = true;
  options.keep_going = request.keep_going;
  options.solo_nanoseconds = kSoloNanoseconds;
  // The language scanner tells binary files itself.
  BinaryScanFactory binary_scan;
  const bool skip_binary = !request.binary && !request.languages;
  options.scanner =
      skip_binary ? static_cast<const ContentScannerFactory*>(&binary_scan)
                  : scanners.get();
  const bool rules = request.ignore || skip_binary;
  Walker walker(*walked, observer, options);
  SystemClock clock;
  for (const std::string& path : request.paths) {
    if (Status s = RefuseNulByte(path); !s.ok()) return s;
    PathCount& tally = counts->emplace_back();
    tally.path = path;
    const FileType type = walked->Stat(path).type;
    if (type == FileType::kMissing) continue;
    tally.exists = true;
    observer.BeginPath(&tally, request.by_file);
    if (filter != nullptr) filter->BeginWalk(path);
    binary_scan.ResetSkipped();
    const double start = clock.Now();
    std::optional<std::int64_t> total;
    // zemb --languages fails on a path that is no folder even with -k;
    // the extension report skips it.
    if (Status s = request.languages ? walker.CountDirectory(path, &total)
                                     : CountPiece(walker, observer, nullptr,
                                                  request.keep_going, path,
                                                  type == FileType::kRegular);
        !s.ok()) {
      return s;
    }
    observer.EndPath();
    if (rules && !request.languages) {
      tally.skipped = {{"ignored", filter != nullptr ? filter->ignored() : 0},
                       {"binary", skip_binary ? binary_scan.skipped() : 0}};
    }
    tally.rows = table.SortedRows();
    tally.seconds = clock.Now() - start;
    table.Clear();
  }
  return Status();
}

}  // namespace zemb
