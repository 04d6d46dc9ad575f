// BinaryScanFactory: the content scanner that leaves binary files out of
// the count, by Git's test: a NUL byte in the first block read (Git looks
// at the first 8,000 bytes; the walk's first block holds at least those).
//
// UTF-16 text holds NUL bytes in every ASCII character, so it is binary
// by this test, as it is for Git and grep. An empty file is text.

#ifndef ZEMB_SOURCE_BINARY_SCAN_H_
#define ZEMB_SOURCE_BINARY_SCAN_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/content_scan.h"

namespace zemb {

// How far into a file the test looks: the whole first block, at most this
// many bytes, so that the answer does not depend on the walk's block size.
constexpr std::size_t kBinaryTestBytes = 8000;

// Thread-safe: the walk makes one scanner per reading thread. Counts the
// files it skipped since the last ResetSkipped.
class BinaryScanFactory final : public ContentScannerFactory {
 public:
  std::unique_ptr<ContentScanner> NewScanner() const override;
  std::size_t prefix_bytes() const override { return kBinaryTestBytes; }

  std::int64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }
  void ResetSkipped() { skipped_.store(0, std::memory_order_relaxed); }

 private:
  class Scanner;
  // Mutable: scanners made through the const factory count into it.
  mutable std::atomic<std::int64_t> skipped_{0};
};

// Whether |size| bytes at |data|, a file's first block, make it binary.
bool LooksBinary(const char* data, std::size_t size);

}  // namespace zemb

#endif  // ZEMB_SOURCE_BINARY_SCAN_H_
