// Walker: the depth-first count of a directory tree.
//
// CountDirectory and CountItem give what the module's dir_line_count and
// item_line_count give: the lines below a directory (or of one file), with
// every regular file reported to a WalkObserver in the order a sequential
// depth-first walk in listing order meets it.

#ifndef ZEMB_CORE_WALKER_H_
#define ZEMB_CORE_WALKER_H_

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_counter.h"
#include "core/tally.h"
#include "core/walk_path.h"
#include "system/file_system.h"
#include "system/status.h"

namespace zemb {

// Where in the walk something happened: |depth| names below the walked path
// (0: the path itself), and whether the walk was listing the directory
// there or handling that entry (taking its status, counting the file).
struct WalkSite {
  int depth = 0;
  bool listing = false;
  bool operator==(const WalkSite&) const = default;
};

// The files of a run, summed under one extension key (ExtensionKey of
// their paths). |key| lives as long as the call it is passed to.
struct KeySubtotal {
  std::string_view key;
  ExtensionEntry entry;
};

// Receives the walk's effects in walk order. Called on the walking thread.
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;

  // Whether the observer needs no more of each file than its key, lines
  // and bytes, summed: then the parallel walk may tell it a run of files
  // met one after another in one directory as one OnFileSubtotals call
  // instead of an OnFile each, summed by the workers. Asked once a walk.
  virtual bool TakesSubtotals() { return false; }

  // With TakesSubtotals only: |count| rows, each the sum of the files of
  // one key in a run of files with no other event between them, in place
  // of their OnFile calls. A failure stops the walk as OnFile's does.
  virtual Status OnFileSubtotals(const KeySubtotal* rows, std::size_t count) {
    (void)rows;
    (void)count;
    return Status();
  }

  // A regular file was counted: |path| as joined by the walk (the key comes
  // from it), its line count and its size. A failure stops the walk.
  virtual Status OnFile(std::string_view path, std::int64_t lines,
                        std::int64_t bytes) = 0;

  // With WalkOptions::scanner only, in place of OnFile: a regular file was
  // read and scanned, with what its scanner found. A file the scanner
  // skipped comes with |facts|.skip and 0 lines; the walk adds nothing of
  // it to any sum. The default records every file not skipped as OnFile.
  virtual Status OnScannedFile(std::string_view path, std::int64_t lines,
                               std::int64_t bytes, const ContentFacts& facts) {
    if (facts.skip) return Status();
    return OnFile(path, lines, bytes);
  }

  // A directory did not exist when its count started: the line
  // "*** <path> *** does not exist" belongs on the console now.
  virtual Status OnMissingDirectory(std::string_view path) = 0;

  // With WalkOptions::keep_going only: the file |path| could not be opened
  // or read, or the directory |path| could not be listed, for the reason
  // |status| (as the walk would have failed with it, so a failed read names
  // no path). The item counts 0 and the walk goes on after it, unless this
  // returns a failure, which stops the walk as OnFile's does. The default
  // returns |status|: the walk fails as it would without keep_going.
  virtual Status OnSkipped(std::string_view path, const Status& status) {
    (void)path;
    return status;
  }

  // Polled between entries and between blocks of a file; true stops the
  // walk with KeyboardInterrupt.
  virtual bool InterruptRequested() { return false; }

  // During OnFile, OnFileSubtotals, OnMissingDirectory and OnSkipped: the
  // site of the item they report (the file's entry, the directory's
  // listing; the first file's entry for subtotals).
  const WalkSite& site() const { return site_; }

 private:
  // The walk sets the site just before each of those calls.
  friend void SetWalkSite(WalkObserver& observer, WalkSite site) {
    observer.site_ = site;
  }
  WalkSite site_;
};

// "d/n", or "dn" when |dir| is empty or already ends with "/".
std::string JoinPath(std::string_view dir, std::string_view name);
// The same into *joined, whose storage is reused.
void JoinPathInto(std::string_view dir, std::string_view name,
                  std::string* joined);

struct WalkOptions {
  // Worker threads of the parallel walk. 1 walks on the calling thread
  // alone. The parallel walk's results (counts, events, their order, the
  // failure) are those of the sequential one.
  int threads = 1;
  // Give each worker thread a descriptor table of its own, so opens and
  // closes on different threads do not contend on one table lock (on 15
  // cores this halved the time of a tree of small files). The workers are
  // the walk's own threads and end with it. Fewer are used when fewer can
  // be started (memory or thread limits), none when none can: the walk
  // then runs on the calling thread.
  bool private_descriptor_tables = false;
  // Regular files of at least this many bytes are counted in chunks of
  // |chunk_bytes| by several workers at once (0: never).
  std::int64_t chunk_threshold = 16 << 20;
  std::int64_t chunk_bytes = 8 << 20;
  // How many listed entries the parallel walk may hold that the calling
  // thread has not consumed yet before it holds back the directories it
  // would list next: what keeps its memory (about 100 bytes an entry) from
  // growing with the tree, while the workers still have enough to do when
  // the calling thread falls behind for a moment (16,384 entries: about a
  // thousand directories of source files, 2 MiB).
  std::int64_t max_ahead = 1 << 14;
  // A file that cannot be opened or read, and a directory that cannot be
  // listed (the walked directory itself included), go to
  // WalkObserver::OnSkipped in walk order and count 0, instead of failing
  // the walk. Still failures: those that concern no one item (MemoryError,
  // KeyboardInterrupt, see SkippableFailure) and a walked directory that is
  // no directory at all.
  bool keep_going = false;
  // The deepest directory the walk lists, in names below the walked path
  // (0: the walked directory alone). A deeper one stops the walk there,
  // with WalkFailure::depth_limit set.
  int depth_limit = INT_MAX;
  // The directories the caller's own walk is inside already, outermost
  // first: each counts as on the walk path (see Walker::CountDirectory).
  std::vector<DirectoryId> walk_path;
  // With threads > 1, a directory walk first runs on the calling thread
  // alone, for up to this long (0: not at all), and hands what is left of
  // it to the workers only when it has not finished by then, or when it
  // meets a file large enough to be shared among them (chunk_threshold):
  // most trees are small, and starting the workers costs more than
  // walking them. Nothing is walked twice.
  std::int64_t solo_nanoseconds = 0;
  // The same after this many entries (< 0: no such bound), whichever comes
  // first; a walk of a given tree then hands over at the same point every
  // time.
  std::int64_t solo_entries = -1;
  // Every regular file the walk reads is also fed to a scanner of its
  // reading thread's, made by this factory, and reported through
  // WalkObserver::OnScannedFile (null: no scan, OnFile). A walk with a
  // scanner tells no subtotals and shares no file in chunks.
  const ContentScannerFactory* scanner = nullptr;
};

// Where and why a walk stopped early.
struct WalkFailure {
  WalkSite site;
  // The walk met a directory deeper than WalkOptions::depth_limit, |path|.
  bool depth_limit = false;
  std::string path;
};

// Whether keep_going skips an item that failed with |status|: an OSError or
// IOError about the item, but not one that says the process is out of
// something (ENOMEM, EMFILE, ENFILE), which would fail every item after it.
bool SkippableFailure(const Status& status);

// The number of processors this process may run on (at least 1).
int AvailableProcessors();

// The coarse monotonic clock, in nanoseconds: cheap enough to read once
// an entry.
std::int64_t MonotonicNanoseconds();

// Not copyable (it owns a read buffer and refers to its services); one
// walker per thread. The file system and the observer must outlive it. The
// observer is called on the thread that calls the walker, whatever the
// number of workers.
class Walker final {
 public:
  Walker(FileSystem& file_system, WalkObserver& observer,
         WalkOptions options = {});
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // dir_line_count: when |dir| does not exist, reports it missing and sets
  // *total to no value; otherwise sets *total to the sum of the entries'
  // counts. Fails with the first failure of the walk in walk order: an
  // OSError for a directory that cannot be listed (|dir| itself when it is
  // not a directory), an IOError for a file that cannot be opened or read,
  // or the observer's failure. Files counted before a failure stay reported.
  // With keep_going, what cannot be listed, opened or read is skipped (see
  // WalkOptions); |dir| skipped so gives *total 0.
  //
  // Two departures from a literal walk keep results sound on odd trees:
  //  - a directory already on the current walk path (same device and
  //    inode, reached again through a link), or on the caller's
  //    (WalkOptions::walk_path), counts 0 and is not entered, so a link
  //    cycle cannot count the same files over and over;
  //  - a sub-directory that vanishes before it is listed is reported
  //    missing and counts 0 rather than failing its parent.
  Status CountDirectory(const std::string& dir, std::optional<std::int64_t>* total);

  // item_line_count: a directory counts as CountDirectory does (a vanished
  // one gives no value; one on the caller's walk path 0), a regular file
  // its lines (reported to the observer), anything else 0.
  //
  // Both end with MemoryError when memory runs out anywhere in the walk,
  // the observer included; nothing is thrown.
  Status CountItem(const std::string& path, std::optional<std::int64_t>* count);

  // Where the last count's failure happened (unset after a success).
  const WalkFailure& failure() const { return failure_; }

 private:
  // Walks the directory |dir| whose status is |status|.
  Status Walk(const std::string& dir, const FileStatus& status,
              bool is_top, std::optional<std::int64_t>* total);

  FileSystem& file_system_;
  WalkObserver& observer_;
  const WalkOptions options_;
  FileScratch scratch_;
  WalkFailure failure_;
};

}  // namespace zemb

#endif  // ZEMB_CORE_WALKER_H_
