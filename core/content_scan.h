// A look at each file's content as the walk reads it.

#ifndef ZEMB_CORE_CONTENT_SCAN_H_
#define ZEMB_CORE_CONTENT_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zemb {

// What a scan of one file's content found.
struct ContentFacts {
  bool skip = false;          // not to be counted (a binary file)
  std::int32_t group = -1;    // scanner's own classification (a language index), -1 none
  std::int64_t code = 0, comment = 0, blank = 0;
};

// One per walking thread, used for one file at a time.
class ContentScanner {
 public:
  virtual ~ContentScanner() = default;
  virtual void Begin(std::string_view path) = 0;  // a new file, its joined path
  // The file's next block, in order. Returns false once the scanner needs no more of the
  // file and the file is to be skipped (facts.skip): the walk then stops reading it.
  virtual bool Feed(const char* data, std::size_t size) = 0;
  // After the last block (also for an empty file): what was found.
  virtual ContentFacts Finish() = 0;
};

class ContentScannerFactory {
 public:
  virtual ~ContentScannerFactory() = default;
  virtual std::unique_ptr<ContentScanner> NewScanner() const = 0;  // thread-safe
};

}  // namespace zemb

#endif  // ZEMB_CORE_CONTENT_SCAN_H_
