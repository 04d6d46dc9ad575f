#include "frontend/float_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zemb {
namespace {

// snprintf into a std::string, sized from the first pass's count. "%.2f" of
// a double near DBL_MAX has over 300 digits.
std::string Format(const char* format, double x) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof(buf), format, x);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof(buf)) {
    return std::string(buf, static_cast<std::size_t>(n));
  }
  std::string text(static_cast<std::size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, format, x);
  return text;
}

// The host's digit generator has one path that keeps trailing zeros: a
// whole number below 1e15 whose first twelve digits are followed by exactly
// half a unit of the twelfth, with that twelfth digit even, so the tie stays
// down. It then prints all twelve digits ("9.74336437230e+12" for
// 9743364372305). Returns that text, or an empty string for any other value.
std::string TieKeptDigitsText(double x) {
  const double magnitude = std::fabs(x);
  if (!(magnitude >= 1e12 && magnitude < 1e15) ||
      magnitude != std::trunc(magnitude)) {
    return {};
  }
  // Below 1e15 < 2^53, so the integer and everything derived from it is exact.
  const auto whole = static_cast<std::uint64_t>(magnitude);
  int exponent = 12;
  std::uint64_t unit = 10;  // the twelfth digit's place value
  while (whole / unit >= 1000000000000ULL) {
    ++exponent;
    unit *= 10;
  }
  const std::uint64_t digits = whole / unit;
  if (2 * (whole % unit) != unit || digits % 2 != 0) return {};

  char buf[32];
  std::snprintf(buf, sizeof(buf), "%llu",
                static_cast<unsigned long long>(digits));
  std::string text = x < 0 ? "-" : "";
  text += buf[0];
  text += '.';
  text += buf + 1;
  text += "e+" + std::to_string(exponent);
  return text;
}

}  // namespace

double RoundHalfAwayTwoDigits(double x) {
  if (!std::isfinite(x) || x == 0.0) return x;

  // x lies exactly halfway between two multiples of 0.01 only when its
  // lowest set bit is worth 2^-3, i.e. x * 8 is an odd integer. (A binary
  // fraction has no factor 5 in its denominator, so that is the whole
  // condition.) Scaling by 8 is exact; it can only overflow for values far
  // too large to have a fractional part.
  const double eighths = x * 8.0;
  const bool halfway = std::isfinite(eighths) &&
                       eighths == std::trunc(eighths) &&
                       std::fmod(eighths, 2.0) != 0.0;

  if (!halfway) {
    // glibc prints the correctly rounded decimal of the exact binary value
    // and strtod reads it back correctly rounded; off the halfway points the
    // tie rule does not matter. The sign survives ("-0.00" reads as -0.0).
    const std::string text = Format("%.2f", x);
    return std::strtod(text.c_str(), nullptr);
  }

  // |x| = j / 8 with j odd, so |x| * 100 = 25j / 2 sits exactly on a half and
  // rounding away from zero gives (25j + 1) / 2 hundredths. An odd multiple
  // of 2^-3 needs j < 2^53, so 25j + 1 stays far inside 64 bits.
  const std::uint64_t j = static_cast<std::uint64_t>(std::fabs(eighths));
  const std::uint64_t hundredths = (25 * j + 1) / 2;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s%llue-2", x < 0 ? "-" : "",
                static_cast<unsigned long long>(hundredths));
  return std::strtod(buf, nullptr);
}

std::string ShortFloatText(double x) {
  // The host spells these without printf's sign of a NaN.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

  if (std::string kept = TieKeptDigitsText(x); !kept.empty()) return kept;

  std::string text = Format("%.12g", x);
  if (text.find_first_of(".e") != std::string::npos) return text;

  // A whole number in fixed form. The host switches to the exponent form one
  // digit earlier than "%.12g" does, so that appending ".0" never shows a
  // thirteenth digit: a 12-digit whole number comes out as "d.ddde+11".
  const std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
  if (digits < 12) return text + ".0";

  text = Format("%.11e", x);
  // Drop the mantissa's trailing zeros, and its point if nothing is left
  // after it, as "%g" does.
  const std::size_t e = text.find('e');
  std::size_t end = e;
  while (text[end - 1] == '0') --end;
  if (text[end - 1] == '.') --end;
  text.erase(end, e - end);
  return text;
}

}  // namespace zemb
