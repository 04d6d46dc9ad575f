// The vocabulary of a walk: where in it something happened, the observer
// that receives its effects in walk order, its options, and how it failed.

#ifndef ZEMB_CORE_WALK_TYPES_H_
#define ZEMB_CORE_WALK_TYPES_H_

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/content_scan.h"
#include "core/tally.h"
#include "core/walk_path.h"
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
  // the walk's own threads, run its tasks only and end with it. A worker
  // starts only when work is queued that no running thread can take at
  // once; fewer start when fewer can (memory or thread limits), none when
  // none can: the walk then runs on the calling thread alone.
  bool private_descriptor_tables = false;
  // Regular files of at least this many bytes are counted in chunks of
  // |chunk_bytes| by several workers at once (0: never).
  std::int64_t chunk_threshold = 16 << 20;
  std::int64_t chunk_bytes = 8 << 20;
  // How many listed entries the parallel walk may hold that the calling
  // thread has not consumed yet before it holds back the directories it
  // would list next: what keeps its memory (a few hundred bytes a
  // directory and 30 to 120 an entry) from growing with the tree, while
  // the workers still have enough to do when the calling thread falls
  // behind for a moment (16,384 entries: about a thousand directories of
  // source files, 1 MiB).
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
  // scanner of whole files tells no subtotals and shares no file in chunks;
  // one with a scanner of a prefix (ContentScannerFactory::prefix_bytes)
  // does both, leaving skipped files out of the sums.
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

}  // namespace zemb

#endif  // ZEMB_CORE_WALK_TYPES_H_
