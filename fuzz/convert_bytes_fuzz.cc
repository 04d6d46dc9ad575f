// The size text over raw 64-bit integers and doubles (every bit pattern:
// negatives, infinities, NaNs, subnormals).
//
// Properties:
//  - the unit is the first of bytes, KB, MB, GB, TB in which the value is
//    below 1024, found here with exact integer bounds for integers; no
//    text at all from 1024 to the power of 5 on, for +inf and for NaN;
//  - the number equals the value scaled to that unit, correctly rounded to
//    one decimal with ties to even, as std::to_chars writes it (a second,
//    independent formatter), and it parses back to within half a unit of
//    the last digit of the scaled value;
//  - an integer and the same value as a double give the same text;
//  - SizeText is the text, or "None".

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/convert_bytes.h"
#include "fuzz/check.h"

namespace {

constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB"};

std::string Fixed1(double value) {
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, value,
                                    std::chars_format::fixed, 1);
  ZEMB_FUZZ_CHECK(result.ec == std::errc());
  return std::string(buf, result.ptr);
}

// "<number> <unit>" split at its last blank.
void CheckParsesBack(const std::string& text, double scaled, int unit) {
  const std::size_t blank = text.rfind(' ');
  ZEMB_FUZZ_CHECK(blank != std::string::npos);
  ZEMB_FUZZ_CHECK(text.substr(blank + 1) == kUnits[unit]);
  const std::string number = text.substr(0, blank);
  char* end = nullptr;
  const double parsed = std::strtod(number.c_str(), &end);
  ZEMB_FUZZ_CHECK(end == number.c_str() + number.size());
  if (std::isinf(scaled)) {
    ZEMB_FUZZ_CHECK(parsed == scaled);
    return;
  }
  // Half a unit of the decimal, plus what reading back a long decimal can
  // lose to the double's own precision.
  const double slack = 0.05 + std::fabs(scaled) * 0x1p-52;
  ZEMB_FUZZ_CHECK(std::fabs(parsed - scaled) <= slack);
}

void CheckInteger(std::int64_t n) {
  const std::optional<std::string> text = zemb::ConvertBytes(n);
  int unit = -1;
  if (n < 1024) {
    unit = 0;
  } else {
    for (int u = 1; u < 5; ++u) {
      if (n < (std::int64_t{1} << (10 * (u + 1)))) {
        unit = u;
        break;
      }
    }
  }
  ZEMB_FUZZ_CHECK(zemb::SizeText(n) == (text ? *text : "None"));
  if (unit < 0) {
    ZEMB_FUZZ_CHECK(!text.has_value());
    return;
  }
  ZEMB_FUZZ_CHECK(text.has_value());
  // Below 2^50 the value, and its scaling by a power of two, is exact.
  const double scaled = std::ldexp(static_cast<double>(n), -10 * unit);
  ZEMB_FUZZ_CHECK(*text == Fixed1(scaled) + " " + kUnits[unit]);
  CheckParsesBack(*text, scaled, unit);
  if (n > -(std::int64_t{1} << 53)) {
    ZEMB_FUZZ_CHECK(zemb::ConvertBytes(static_cast<double>(n)) == text);
  }
}

void CheckDouble(double d) {
  const std::optional<std::string> text = zemb::ConvertBytes(d);
  if (std::isnan(d) || d == INFINITY) {
    ZEMB_FUZZ_CHECK(!text.has_value());
    return;
  }
  if (d == -INFINITY) {
    ZEMB_FUZZ_CHECK(text == std::optional<std::string>("-inf bytes"));
    return;
  }
  int unit = 0;
  double scaled = d;
  while (unit < 5 && scaled >= 1024.0) {
    scaled = std::ldexp(scaled, -10);
    ++unit;
  }
  if (unit == 5) {
    ZEMB_FUZZ_CHECK(!text.has_value());
    return;
  }
  ZEMB_FUZZ_CHECK(text.has_value());
  ZEMB_FUZZ_CHECK(*text == Fixed1(scaled) + " " + kUnits[unit]);
  CheckParsesBack(*text, scaled, unit);
  if (unit > 0) {
    ZEMB_FUZZ_CHECK(scaled >= 1.0 && scaled < 1024.0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Each 8 bytes are taken both as an integer and as a double.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::int64_t n;
    double d;
    std::memcpy(&n, data + i, 8);
    std::memcpy(&d, data + i, 8);
    CheckInteger(n);
    CheckDouble(d);
    // Near the thresholds, where raw bit patterns seldom land.
    const std::int64_t small = n % (std::int64_t{1} << 52);
    CheckInteger(small);
    CheckInteger((std::int64_t{1} << (10 * (1 + (n & 7) % 5))) + n % 64);
  }
  return 0;
}
