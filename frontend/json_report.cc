#include "frontend/json_report.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/extension_key.h"
#include "frontend/utf8.h"

namespace zemb {
namespace {

using Json = nlohmann::ordered_json;

// Tallies like TallyingObserver, but keeps missing directories and skipped
// items in lists.
class CollectingObserver final : public WalkObserver {
 public:
  CollectingObserver(TallyTable& table,
                     const std::function<bool()>& interrupted,
                     CountWatcher* watcher)
      : table_(table), interrupted_(interrupted), watcher_(watcher) {}

  // Where the current path's events go; |files| null unless listed.
  void set_path(PathTally* tally, bool by_file) {
    tally_ = tally;
    files_ = by_file ? &tally->files : nullptr;
  }

  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    table_.Record(ExtensionKey(path), lines, bytes);
    if (files_ != nullptr) {
      files_->push_back(CountedFile{std::string(path), lines, bytes});
    }
    if (watcher_ != nullptr) watcher_->FileCounted(path, bytes);
    return Status();
  }
  bool TakesSubtotals() override {
    return files_ == nullptr && watcher_ == nullptr;
  }
  Status OnFileSubtotals(const KeySubtotal* rows, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) table_.Merge(rows[i].key, rows[i].entry);
    return Status();
  }
  Status OnMissingDirectory(std::string_view path) override {
    tally_->missing.emplace_back(path);
    return Status();
  }
  Status OnSkipped(std::string_view path, const Status& status) override {
    tally_->errors.push_back(SkippedItem{std::string(path), status});
    if (watcher_ != nullptr) watcher_->ItemSkipped(path, status);
    return Status();
  }
  bool InterruptRequested() override { return interrupted_ && interrupted_(); }

 private:
  TallyTable& table_;
  const std::function<bool()>& interrupted_;
  CountWatcher* watcher_;
  PathTally* tally_ = nullptr;
  std::vector<CountedFile>* files_ = nullptr;
};

// |object|[|name|] = |bytes| as text, and |name|_hex when it needs one.
void SetBytes(Json& object, const std::string& name, const std::string& bytes) {
  object[name] = bytes;
  if (!IsValidUtf8(bytes)) object[name + "_hex"] = HexBytes(bytes);
}

Json Counts(std::int64_t files, std::int64_t lines, std::int64_t bytes) {
  Json counts = Json::object();
  counts["files"] = files;
  counts["lines"] = lines;
  counts["bytes"] = bytes;
  return counts;
}

}  // namespace

Status TallyPaths(const DialogueServices& services,
                  const std::vector<std::string>& paths, TallyTable& table,
                  CountWatcher* watcher, std::vector<PathTally>* tallies) {
  CollectingObserver observer(table, services.interrupted, watcher);
  Walker walker(services.file_system, observer, ReportWalkOptions(services));
  for (const std::string& path : paths) {
    if (Status s = RefuseNulByte(path); !s.ok()) return s;
    PathTally& tally = tallies->emplace_back();
    tally.path = path;
    const FileType type = services.file_system.Stat(path).type;
    if (type == FileType::kMissing) continue;
    tally.exists = true;
    observer.set_path(&tally, services.report.by_file);
    const double start = services.clock.Now();
    if (Status s = CountWatched(
            walker, watcher, path,
            services.report.file_operands && type == FileType::kRegular);
        !s.ok()) {
      return s;
    }
    tally.rows = table.SortedRows();
    tally.seconds = services.clock.Now() - start;
    table.Clear();
  }
  return Status();
}

namespace {

// "extensions" and "total" of |rows|, in key order.
void SetRows(Json& object, const std::vector<TallyTable::Row>& rows) {
  Json extensions = Json::array();
  std::int64_t files = 0;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  for (const auto& [key, counts] : rows) {
    Json row = Json::object();
    SetBytes(row, "extension", key);
    row.update(Counts(counts.files, counts.lines, counts.bytes));
    extensions.push_back(std::move(row));
    files += counts.files;
    lines += counts.lines;
    bytes += counts.bytes;
  }
  object["extensions"] = std::move(extensions);
  object["total"] = Counts(files, lines, bytes);
}

}  // namespace

std::string FormatJsonDocument(const std::vector<PathTally>& tallies,
                               const ReportOptions& options) {
  Json paths = Json::array();
  TallyTable all;
  double all_seconds = 0;
  for (const PathTally& tally : tallies) {
    Json entry = Json::object();
    SetBytes(entry, "path", tally.path);
    entry["exists"] = tally.exists;
    if (tally.exists) {
      SetRows(entry, tally.rows);
      Json missing = Json::array();
      for (const std::string& dir : tally.missing) {
        Json item = Json::object();
        SetBytes(item, "path", dir);
        missing.push_back(std::move(item));
      }
      entry["missing"] = std::move(missing);
      entry["seconds"] = tally.seconds;
      if (tally.skipped.has_value()) {
        entry["skipped"] = {{"ignored", tally.skipped->ignored},
                            {"binary", tally.skipped->binary}};
      }
      if (options.by_file) {
        Json files = Json::array();
        for (const CountedFile& file : tally.files) {
          Json item = Json::object();
          SetBytes(item, "path", file.path);
          item["lines"] = file.lines;
          item["bytes"] = file.bytes;
          files.push_back(std::move(item));
        }
        entry["files"] = std::move(files);
      }
      if (options.keep_going) {
        Json errors = Json::array();
        for (const SkippedItem& error : tally.errors) {
          Json item = Json::object();
          SetBytes(item, "path", error.path);
          item["errno"] = error.status.error_number();
          item["message"] = error.status.text();
          errors.push_back(std::move(item));
        }
        entry["errors"] = std::move(errors);
      }
      if (options.total) {
        for (const auto& [key, counts] : tally.rows) all.Merge(key, counts);
        all_seconds += tally.seconds;
      }
    }
    paths.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["paths"] = std::move(paths);
  if (options.total) {
    Json total = Json::object();
    SetRows(total, all.SortedRows());
    total["seconds"] = all_seconds;
    document["total"] = std::move(total);
  }
  // Ill-formed bytes become U+FFFD in the text; the _hex members keep them.
  return document.dump(2, ' ', /*ensure_ascii=*/false,
                       Json::error_handler_t::replace) +
         "\n";
}

}  // namespace zemb
