// ContentScanner: a look at each counted file's content as the walk reads
// it, for what the line count alone cannot tell (a binary file, the
// language of a source file and its comment lines).
//
// The walk feeds every block it reads to the scanner of the thread that
// reads it, so a file is read once whatever is asked of it. A scanner sees
// one file at a time, front to back; a walk with a scanner therefore never
// shares the part of a file the scanner looks at among several threads.
// A scanner of whole files (one that tells languages apart) keeps every
// file on one thread (WalkOptions::chunk_threshold does not apply); one
// that looks at a file's first bytes only (ContentScannerFactory::
// prefix_bytes) lets the walk share the rest of a large file, and sum a
// folder's files for an observer of subtotals as it would without a scan.

#ifndef ZEMB_CORE_CONTENT_SCAN_H_
#define ZEMB_CORE_CONTENT_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zemb {

// What a scan of one file found. Trivially copyable: the walk keeps it with
// the file's entry until the file is reported in walk order.
struct ContentFacts {
  // The file is not to be counted (it is binary, say). The walk stops
  // reading it at the block that told, and adds no lines of it to any sum.
  bool skip = false;
  // The scanner's own class of the file (a language's index), or -1.
  std::int32_t group = -1;
  // The file's lines by kind, when the scanner tells them apart.
  std::int64_t code = 0;
  std::int64_t comment = 0;
  std::int64_t blank = 0;
};

// Used by one thread at a time, for one file at a time: Begin, Feed for
// each block in order (none for an empty file), then Finish. A file the
// walk gives up on (a failed read, a device found in its place) may get no
// Finish: the next Begin starts afresh. Not copyable.
class ContentScanner {
 public:
  ContentScanner() = default;
  ContentScanner(const ContentScanner&) = delete;
  ContentScanner& operator=(const ContentScanner&) = delete;
  virtual ~ContentScanner() = default;

  // A new file, |path| as the walk joined it; valid until Finish.
  virtual void Begin(std::string_view path) = 0;
  // The file's next |size| bytes (never 0). Returns false when the file is
  // to be skipped: the walk then reads no more of it and calls Finish,
  // whose facts must say skip.
  virtual bool Feed(const char* data, std::size_t size) = 0;
  // What was found, after the last block or a Feed that returned false.
  virtual ContentFacts Finish() = 0;
};

// Makes one scanner for each thread that reads files. Must outlive the
// walks it is given to.
class ContentScannerFactory {
 public:
  virtual ~ContentScannerFactory() = default;
  // Called from any walking thread; may throw std::bad_alloc.
  virtual std::unique_ptr<ContentScanner> NewScanner() const = 0;

  // 0: the scanner looks at whole files. N: it looks at a file's first N
  // bytes at most, and its facts say only whether to skip the file; the
  // walk feeds it the blocks that hold those (the whole file, when
  // shorter) and no more.
  virtual std::size_t prefix_bytes() const { return 0; }
};

}  // namespace zemb

#endif  // ZEMB_CORE_CONTENT_SCAN_H_
