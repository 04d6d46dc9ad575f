// Line counting of one open file, read in blocks.

#ifndef ZEMB_CORE_LINE_COUNTER_H_
#define ZEMB_CORE_LINE_COUNTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/content_scan.h"
#include "system/file_system.h"
#include "system/status.h"

namespace zemb {

// Accumulates the line count of a byte stream fed in pieces of any size:
// one line per LF byte, plus one for bytes after the last LF. A CR ends no
// line. An empty stream has 0 lines. Copyable: it is two integers and a flag.
class LineCounter final {
 public:
  void Add(const char* data, std::size_t size);
  std::int64_t lines() const {
    return static_cast<std::int64_t>(lf_count_) + (open_fragment_ ? 1 : 0);
  }

 private:
  std::uint64_t lf_count_ = 0;
  bool open_fragment_ = false;  // the last byte seen is not an LF
};

// A 32-byte-aligned block for reads, reused from file to file. Move-only:
// it owns its memory (unless made Over another's).
class ReadBuffer final {
 public:
  // 256 KiB: large enough that the per-read syscall cost disappears next to
  // the copy, small enough to stay in L2 while the LF kernel scans it.
  static constexpr std::size_t kDefaultSize = 256 * 1024;

  explicit ReadBuffer(std::size_t size = kDefaultSize);
  ReadBuffer(ReadBuffer&&) noexcept = default;
  ReadBuffer& operator=(ReadBuffer&&) noexcept = default;

  // The |size| bytes at |data| (32-byte aligned), which the caller keeps
  // and frees: a part of one block shared out among threads.
  static ReadBuffer Over(char* data, std::size_t size);

  char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  ReadBuffer(char* data, std::size_t size);
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> owned_;  // null when made Over another's
  char* data_;
  std::size_t size_;
};

// What the walk on one thread reuses from file to file: the read buffer,
// and the content scanner when the walk has one. Each is made at the first
// file that needs it. Move-only, as its parts are.
struct FileScratch {
  std::unique_ptr<ReadBuffer> buffer;
  std::unique_ptr<ContentScanner> scanner;
};

// Reads |file| to its end through |buffer| and sets *lines. Never holds more
// than one block of the file in memory. |poll|, when given, is called after
// every block; when it returns true the count stops with KeyboardInterrupt.
// |scanner|, when given, is fed every block (its Begin and Finish are the
// caller's), or with |scan_prefix| (its ContentScannerFactory::
// prefix_bytes) only the blocks that hold the file's first |scan_prefix|
// bytes; reading stops at a block its Feed refuses. Read failures are
// passed on from the file.
Status CountLines(ReadableFile& file, ReadBuffer& buffer, std::int64_t* lines,
                  bool (*poll)(void*) = nullptr, void* poll_arg = nullptr,
                  ContentScanner* scanner = nullptr,
                  std::size_t scan_prefix = 0);

}  // namespace zemb

#endif  // ZEMB_CORE_LINE_COUNTER_H_
