#include "frontend/json_report.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/extension_key.h"
#include "frontend/utf8.h"

namespace zemb {
namespace {

using Json = nlohmann::ordered_json;

// Tallies like TallyingObserver, but keeps missing directories in a list.
class CollectingObserver final : public WalkObserver {
 public:
  CollectingObserver(TallyTable& table,
                     const std::function<bool()>& interrupted,
                     CountWatcher* watcher)
      : table_(table), interrupted_(interrupted), watcher_(watcher) {}

  void set_missing(std::vector<std::string>* missing) { missing_ = missing; }

  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    table_.Record(ExtensionKey(path), lines, bytes);
    if (watcher_ != nullptr) watcher_->FileCounted(bytes);
    return Status();
  }
  Status OnMissingDirectory(std::string_view path) override {
    missing_->emplace_back(path);
    return Status();
  }
  bool InterruptRequested() override { return interrupted_ && interrupted_(); }

 private:
  TallyTable& table_;
  const std::function<bool()>& interrupted_;
  CountWatcher* watcher_;
  std::vector<std::string>* missing_ = nullptr;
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
  Walker walker(services.file_system, observer, services.walk_options);
  for (const std::string& path : paths) {
    if (Status s = RefuseNulByte(path); !s.ok()) return s;
    PathTally& tally = tallies->emplace_back();
    tally.path = path;
    if (services.file_system.Stat(path).type == FileType::kMissing) continue;
    tally.exists = true;
    observer.set_missing(&tally.missing);
    const double start = services.clock.Now();
    if (Status s = CountWatched(walker, watcher, path); !s.ok()) return s;
    tally.rows = table.SortedRows();
    tally.seconds = services.clock.Now() - start;
    table.Clear();
  }
  return Status();
}

std::string FormatJsonDocument(const std::vector<PathTally>& tallies) {
  Json paths = Json::array();
  for (const PathTally& tally : tallies) {
    Json entry = Json::object();
    SetBytes(entry, "path", tally.path);
    entry["exists"] = tally.exists;
    if (tally.exists) {
      Json extensions = Json::array();
      std::int64_t files = 0;
      std::int64_t lines = 0;
      std::int64_t bytes = 0;
      for (const auto& [key, counts] : tally.rows) {
        Json row = Json::object();
        SetBytes(row, "extension", key);
        row.update(Counts(counts.files, counts.lines, counts.bytes));
        extensions.push_back(std::move(row));
        files += counts.files;
        lines += counts.lines;
        bytes += counts.bytes;
      }
      entry["extensions"] = std::move(extensions);
      entry["total"] = Counts(files, lines, bytes);
      Json missing = Json::array();
      for (const std::string& dir : tally.missing) {
        Json item = Json::object();
        SetBytes(item, "path", dir);
        missing.push_back(std::move(item));
      }
      entry["missing"] = std::move(missing);
      entry["seconds"] = tally.seconds;
    }
    paths.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["paths"] = std::move(paths);
  // Ill-formed bytes become U+FFFD in the text; the _hex members keep them.
  return document.dump(2, ' ', /*ensure_ascii=*/false,
                       Json::error_handler_t::replace) +
         "\n";
}

}  // namespace zemb
