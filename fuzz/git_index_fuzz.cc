// The Git index and config readers of --git over arbitrary bytes.
//
// Properties:
//  - neither reads outside its input (AddressSanitizer) nor fails to end;
//  - every path ParseIndex hands out, accepted or not, is a non-empty
//    relative path without NUL bytes, empty components, "." or "..";
//  - a reason is given whenever either declines.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "source/git_index.h"
#include "fuzz/check.h"

namespace {

bool PlainRelativePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Copied to a block of its own, so that nothing beyond it is readable.
  std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const std::string_view bytes(exact.get(), size);

  std::string why;
  const bool parsed = zemb::native_git::ParseIndex(
      bytes,
      [](std::string_view path) { ZEMB_FUZZ_CHECK(PlainRelativePath(path)); },
      &why);
  ZEMB_FUZZ_CHECK(parsed || !why.empty());

  why.clear();
  const bool plain = zemb::native_git::ConfigIsPlain(bytes, &why);
  ZEMB_FUZZ_CHECK(plain || !why.empty());
  return 0;
}
