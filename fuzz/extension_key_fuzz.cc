// The key rule over arbitrary paths (any bytes, NUL and newlines included).
//
// Properties:
//  - the key equals that of a plain restatement of the split rule: the
//    text from the path's last dot on, when that dot is in the last
//    component after some character that is not a dot, blanks stripped;
//  - the key is a view into the path, and what follows it in the path is
//    only the blanks that were stripped (the key is a suffix of the path
//    once trailing blanks are dropped);
//  - a non-empty key starts with a dot and holds no slash;
//  - only the last component counts: a parent put in front changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/extension_key.h"
#include "fuzz/check.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The split rule written out index by index.
std::string ReferenceKey(const std::string& p) {
  const std::size_t sep = p.rfind('/');
  const std::size_t dot = p.rfind('.');
  std::string ext;
  const bool dot_after_sep =
      dot != std::string::npos && (sep == std::string::npos || dot > sep);
  if (dot_after_sep) {
    for (std::size_t i = sep == std::string::npos ? 0 : sep + 1; i < dot; ++i) {
      if (p[i] != '.') {
        ext = p.substr(dot);
        break;
      }
    }
  }
  std::size_t begin = 0;
  std::size_t end = ext.size();
  while (begin < end && IsBlank(ext[begin])) ++begin;
  while (end > begin && IsBlank(ext[end - 1])) --end;
  return ext.substr(begin, end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string_view key = zemb::ExtensionKey(path);

  ZEMB_FUZZ_CHECK(key == ReferenceKey(path));

  if (!key.empty()) {
    ZEMB_FUZZ_CHECK(key.data() >= path.data() &&
                    key.data() + key.size() <= path.data() + path.size());
    const std::size_t tail_begin =
        static_cast<std::size_t>(key.data() - path.data()) + key.size();
    for (std::size_t i = tail_begin; i < path.size(); ++i) {
      ZEMB_FUZZ_CHECK(IsBlank(path[i]));
    }
    ZEMB_FUZZ_CHECK(key.front() == '.');
    ZEMB_FUZZ_CHECK(key.find('/') == std::string_view::npos);
    ZEMB_FUZZ_CHECK(static_cast<std::size_t>(key.data() - path.data()) ==
                    path.rfind('.'));
  }

  const std::string nested = "parent.d/" + path;
  ZEMB_FUZZ_CHECK(zemb::ExtensionKey(nested) == key);
  return 0;
}
