/*
 * Walks a list of paths into one PathTally apiece, then writes those tallies as a single JSON
 * document. During a walk the observer adds counts to the shared table and puts missing
 * directories and skipped items straight into the current path's tally. After the walk the table's
 * rows are copied into that tally and the table is emptied for the next path. The writing half
 * reads the finished tallies through a small streaming writer, so a long file list need not be
 * held as one text.
 */
#include "frontend/json_report.h"

#include <nlohmann/json.hpp>

#include "core/extension_key.h"
#include "frontend/utf8.h"

namespace zemb {
namespace {

// Tallies like TallyingObserver, but keeps missing directories and skipped
// items in lists.
class CollectingObserver final : public WalkObserver {
 public:
  // The table and the interrupt function are held by reference and the watcher by pointer, so they
  // must outlive the observer. The watcher may be null.
  CollectingObserver(TallyTable& table,
                     const std::function<bool()>& interrupted,
                     CountWatcher* watcher)
      : table_(table), interrupted_(interrupted), watcher_(watcher) {}

  // Where the current path's events go; |files| null unless listed.
  void set_path(PathTally* tally, FileList* files) {
    // The tally lives in the caller's vector, which may move its elements when it grows, so this
    // pointer holds only until the next entry is added. TallyPaths sets it again before each walk.
    tally_ = tally;
    files_ = files;
  }

  Status OnFile(std::string_view path, std::int64_t lines,
                std::int64_t bytes) override {
    table_.Record(ExtensionKey(path), lines, bytes);
    if (watcher_ != nullptr) watcher_->FileCounted(path, bytes);
    if (files_ != nullptr) return files_->Add(path, lines, bytes);
    return Status();
  }
  bool TakesSubtotals() override {
    // Subtotals carry keys and sums but no paths, so they are refused when a file list or the
    // watcher needs single files. OnFileSubtotals reports to neither.
    return files_ == nullptr && (watcher_ == nullptr || !watcher_->WantsFiles());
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
  // Calling an empty std::function throws, so it is tested first; without one this never asks for
  // a stop.
  bool InterruptRequested() override { return interrupted_ && interrupted_(); }

 private:
  TallyTable& table_;
  const std::function<bool()>& interrupted_;
  CountWatcher* watcher_;
  PathTally* tally_ = nullptr;
  FileList* files_ = nullptr;
};

// A JSON writer that streams: the layout is the one nlohmann's dump(2)
// gives (two blanks a level, "key": value, "[]" and "{}" when empty), so
// that a document reads the same as when it was built whole, and its text
// is handed on in pieces of about 64 KiB.
class JsonStream final {
 public:
  // Keeps a reference, so the function object must outlive the stream. A lambda passed straight in
  // would turn into a temporary that is gone once the stream is built.
  explicit JsonStream(const std::function<Status(std::string_view)>& sink)
      : sink_(sink) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The next member's name; its value follows.
  void Key(std::string_view name) {
    // Item must run before the flag is set: it writes the member's comma, line and indent, and the
    // flag then makes the value's own Item write nothing.
    Item();
    Quoted(name);
    out_.append(": ");
    after_key_ = true;
  }
  void String(std::string_view bytes) {
    Item();
    Quoted(bytes);
  }

 private:
  void Quoted(std::string_view bytes) {
    out_.push_back('"');
    std::string text;
    AppendUtf8Text(text, bytes);
    for (char c : text) {
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default:
          // The cast matters where char is signed: bytes of multi-byte characters would be
          // negative and pass for control characters. The byte 0x1f becomes a backslash and u001f,
          // 1 from its high half and f from its low half.
          if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out_.append("\\u00");
            out_.push_back(kHex[(c >> 4) & 0xF]);
            out_.push_back(kHex[c & 0xF]);
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }

 public:
  void Int(std::int64_t value) {
    Item();
    out_.append(std::to_string(value));
  }
  void Bool(bool value) {
    Item();
    out_.append(value ? "true" : "false");
  }
  void Double(double value) {
    Item();
    // The library writes digits that read back as the same double, and null for a NaN or an
    // infinity, which JSON cannot spell.
    out_.append(nlohmann::json(value).dump());
  }
  // |name|: |bytes| as text, and |name|_hex: all its bytes when the text
  // differs from them.
  void Bytes(std::string_view name, std::string_view bytes) {
    Key(name);
    String(bytes);
    if (!IsValidUtf8(bytes)) {
      Key(std::string(name) + "_hex");
      String(HexBytes(bytes));
    }
  }
  void Counts(std::int64_t files, std::int64_t lines, std::int64_t bytes) {
    Key("files");
    Int(files);
    Key("lines");
    Int(lines);
    Key("bytes");
    Int(bytes);
  }

  void EndLine() { out_.push_back('\n'); }

  // Hands on what is waiting once there is enough of it.
  Status Spill() {
    // The limit is 65536 bytes. Callers ask only after closing an object, so a piece may run past
    // the limit but does not cut a value in two.
    if (out_.size() < (64 << 10)) return Status();
    return Finish();
  }
  // Hands on all that is waiting.
  Status Finish() {
    // The buffer is emptied even if the sink fails, so nothing is handed on twice; the caller has
    // to stop on the returned status.
    Status s = out_.empty() ? Status() : sink_(out_);
    out_.clear();
    return s;
  }

 private:
  // Before a value or a member: a comma after the one before it, and the
  // line and indent of this level; nothing right after a key.
  void Item() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The outermost value gets no line or indent before it. One level in, the first member is
    // preceded by a line end and two blanks, the second by a comma and then the same.
    if (empty_.empty()) return;
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    out_.push_back('\n');
    out_.append(2 * empty_.size(), ' ');
  }
  void Open(char c) {
    Item();
    out_.push_back(c);
    empty_.push_back(true);
  }
  void Close(char c) {
    // The level is popped before the indent is worked out, which lines the closing bracket up with
    // the line that opened it.
    const bool empty = empty_.back();
    empty_.pop_back();
    if (!empty) {
      out_.push_back('\n');
      out_.append(2 * empty_.size(), ' ');
    }
    out_.push_back(c);
  }

  const std::function<Status(std::string_view)>& sink_;
  std::string out_;
  std::vector<bool> empty_;  // per open level: nothing in it yet
  bool after_key_ = false;
};

// "extensions" and "total" of |rows|, in |order|.
void WriteRows(JsonStream& json, std::vector<TallyTable::Row> rows,
               SortOrder order) {
  std::int64_t files = 0;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  // The rows are a copy, so sorting them leaves the tally in key order.
  SortRows(rows, order);
  json.Key("extensions");
  json.BeginArray();
  for (const auto& [key, counts] : rows) {
    json.BeginObject();
    json.Bytes("extension", key);
    json.Counts(counts.files, counts.lines, counts.bytes);
    json.EndObject();
    files += counts.files;
    lines += counts.lines;
    bytes += counts.bytes;
  }
  json.EndArray();
  json.Key("total");
  json.BeginObject();
  json.Counts(files, lines, bytes);
  json.EndObject();
}

}  // namespace

Status TallyPaths(const DialogueServices& services,
                  const std::vector<std::string>& paths, TallyTable& table,
                  CountWatcher* watcher, std::vector<PathTally>* tallies,
                  FileList* files) {
  CollectingObserver observer(table, services.interrupted, watcher);
  Walker walker(services.file_system, observer, ReportWalkOptions(services));
  for (const std::string& path : paths) {
    // Checked before an entry is added, so a refused path leaves no trace in the list.
    if (Status s = RefuseNulByte(path); !s.ok()) return s;
    PathTally& tally = tallies->emplace_back();
    tally.path = path;
    const FileType type = services.file_system.Stat(path).type;
    if (type == FileType::kMissing) {
      if (watcher != nullptr) watcher->PathMissing(path);
      continue;
    }
    tally.exists = true;
    FileList* listed = services.report.by_file ? files : nullptr;
    observer.set_path(&tally, listed);
    // The list is shared by all paths; its end before and after the walk marks off this path's
    // files for WriteJsonDocument.
    if (listed != nullptr) tally.files_begin = listed->end();
    const double start = services.clock.Now();
    if (Status s = CountPiece(
            walker, observer, watcher, services.report.keep_going, path,
            services.report.file_operands && type == FileType::kRegular);
        !s.ok()) {
      return s;
    }
    // The rows are taken before the clock is read, so the time includes sorting them. The table
    // has to be cleared afterwards, or these counts would show up again under the next path.
    tally.rows = table.SortedRows();
    tally.seconds = services.clock.Now() - start;
    if (listed != nullptr) tally.files_end = listed->end();
    table.Clear();
  }
  return Status();
}

Status WriteJsonDocument(const std::vector<PathTally>& tallies,
                         const ReportOptions& options, FileList* files,
                         const std::function<Status(std::string_view)>& sink) {
  JsonStream json(sink);
  TallyTable all;
  double all_seconds = 0;
  json.BeginObject();
  json.Key("paths");
  json.BeginArray();
  for (const PathTally& tally : tallies) {
    json.BeginObject();
    json.Bytes("path", tally.path);
    json.Key("exists");
    json.Bool(tally.exists);
    if (tally.exists) {
      WriteRows(json, tally.rows, options.sort);
      json.Key("missing");
      json.BeginArray();
      for (const std::string& dir : tally.missing) {
        json.BeginObject();
        json.Bytes("path", dir);
        json.EndObject();
      }
      json.EndArray();
      if (options.show_time) {
        json.Key("seconds");
        json.Double(tally.seconds);
      }
      if (!tally.languages.empty()) {
        json.Key("languages");
        json.BeginArray();
        for (const PathTally::NamedRow& row : tally.languages) {
          json.BeginObject();
          json.Bytes("language", row.name);
          for (const auto& [name, count] : row.counts) {
            json.Key(name);
            json.Int(count);
          }
          json.EndObject();
        }
        json.EndArray();
      }
      if (!tally.skipped.empty()) {
        json.Key("skipped");
        json.BeginObject();
        for (const auto& [reason, count] : tally.skipped) {
          json.Key(reason);
          json.Int(count);
        }
        json.EndObject();
      }
      if (options.by_file) {
        json.Key("files");
        json.BeginArray();
        // Without a list the array is still written, empty, so the member is there for each
        // existing path when by_file is set.
        if (files != nullptr) {
          if (Status s = files->ForEach(
                  tally.files_begin, tally.files_end, options.sort,
                  [&](const CountedFile& file) {
                    json.BeginObject();
                    json.Bytes("path", file.path);
                    json.Key("lines");
                    json.Int(file.lines);
                    json.Key("bytes");
                    json.Int(file.bytes);
                    json.EndObject();
                    // Asked after each file, so a long list leaves in pieces while it is being
                    // read.
                    return json.Spill();
                  });
              !s.ok()) {
            return s;
          }
        }
        json.EndArray();
      }
      if (options.keep_going) {
        json.Key("errors");
        json.BeginArray();
        for (const SkippedItem& error : tally.errors) {
          json.BeginObject();
          json.Bytes("path", error.path);
          json.Key("errno");
          json.Int(error.status.error_number());
          json.Key("message");
          json.String(error.status.text());
          json.EndObject();
          if (Status s = json.Spill(); !s.ok()) return s;
        }
        json.EndArray();
      }
      if (options.total) {
        for (const auto& [key, counts] : tally.rows) all.Merge(key, counts);
        all_seconds += tally.seconds;
      }
    }
    json.EndObject();
    if (Status s = json.Spill(); !s.ok()) return s;
  }
  json.EndArray();
  if (options.total) {
    json.Key("total");
    json.BeginObject();
    WriteRows(json, all.SortedRows(), options.sort);
    if (options.show_time) {
      json.Key("seconds");
      json.Double(all_seconds);
    }
    json.EndObject();
  }
  json.EndObject();
  json.EndLine();
  // Hands on the rest, which for a document under 64 KiB is the whole text in one call.
  return json.Finish();
}

std::string FormatJsonDocument(const std::vector<PathTally>& tallies,
                               const ReportOptions& options) {
  std::string document;
  // This sink always succeeds and no file list is read, so the status carries no news and is
  // dropped. With by_file set, the "files" arrays come out empty.
  const std::function<Status(std::string_view)> sink =
      [&document](std::string_view text) {
        document.append(text);
        return Status();
      };
  (void)WriteJsonDocument(tallies, options, nullptr, sink);
  return document;
}

}  // namespace zemb
