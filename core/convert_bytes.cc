#include "core/convert_bytes.h"

#include <cstdio>
#include <utility>

namespace zemb {
namespace {

// "%3.1f %s" of the value. The fixed-point form of a large negative double
// runs to about 310 digits (-1e308 has 309 before the point), so the text is
// sized from snprintf's own count rather than a guessed buffer.
std::string FormatSize(double value, const char* unit) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof(buf), kSizeFormat, value, unit);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof(buf)) {
    return std::string(buf, static_cast<std::size_t>(n));
  }
  std::string text(static_cast<std::size_t>(n), '\0');
  // The terminating NUL goes into the std::string's own trailing slot.
  std::snprintf(text.data(), text.size() + 1, kSizeFormat, value, unit);
  return text;
}

// Walks the units from `first` on, dividing by 1024 each time the value is
// not yet below the threshold. NaN never compares below, so it runs off the
// end like positive infinity does.
std::optional<std::string> ConvertFrom(double num, int first) {
  for (int unit = first; unit < kSizeUnitCount; ++unit) {
    if (num < 1024.0) return FormatSize(num, kSizeUnits[unit]);
    num /= 1024.0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ConvertBytes(std::int64_t num) {
  // The first test is on the integer itself, so no rounding to double can
  // move a count across the "bytes" threshold.
  if (num < 1024) return FormatSize(static_cast<double>(num), kSizeUnits[0]);
  return ConvertFrom(static_cast<double>(num) / 1024.0, 1);
}

std::optional<std::string> ConvertBytes(double num) {
  return ConvertFrom(num, 0);
}

std::string SizeText(std::int64_t num) {
  std::optional<std::string> text = ConvertBytes(num);
  return text ? *std::move(text) : std::string("None");
}

}  // namespace zemb
