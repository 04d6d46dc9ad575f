/*
 * Flags a file as binary when a NUL turns up in its first 8000 bytes. Feed looks through the
 * blocks as they come and returns false once it finds one, and Finish turns that into the skip
 * fact and adds to the factory's shared counter.
 */
#include "source/binary_scan.h"

#include <algorithm>
#include <cstring>

namespace zemb {

bool LooksBinary(const char* data, std::size_t size) {
  return std::memchr(data, '\0', std::min(size, kBinaryTestBytes)) != nullptr;
}

class BinaryScanFactory::Scanner final : public ContentScanner {
 public:
  explicit Scanner(std::atomic<std::int64_t>& skipped) : skipped_(skipped) {}

  void Begin(std::string_view) override {
    looked_ = 0;
    binary_ = false;
  }
  bool Feed(const char* data, std::size_t size) override {
    // Blocks may come smaller than the test's span: look until it is seen.
    if (looked_ < kBinaryTestBytes) {
      // Only what is left of the span is searched: after a block of 5000 bytes, a block of 4000
      // has just its first 3000 looked at.
      const std::size_t span = std::min(size, kBinaryTestBytes - looked_);
      looked_ += span;
      if (LooksBinary(data, span)) {
        binary_ = true;
        return false;
      }
    }
    return true;
  }
  ContentFacts Finish() override {
    ContentFacts facts;
    facts.skip = binary_;
    if (binary_) skipped_.fetch_add(1, std::memory_order_relaxed);
    return facts;
  }

 private:
  std::atomic<std::int64_t>& skipped_;
  std::size_t looked_ = 0;
  bool binary_ = false;
};

std::unique_ptr<ContentScanner> BinaryScanFactory::NewScanner() const {
  return std::make_unique<Scanner>(skipped_);
}

}  // namespace zemb
