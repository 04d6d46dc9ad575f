#include "frontend/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace zemb {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same double, bit for bit: tells -0.0 from 0.0 and catches results one ulp
// off, which a printed comparison could hide.
bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

struct RoundCase {
  double x;
  double want;
};

class RoundHalfAwayTest : public testing::TestWithParam<RoundCase> {};

TEST_P(RoundHalfAwayTest, MatchesHostRound) {
  const RoundCase& c = GetParam();
  const double got = RoundHalfAwayTwoDigits(c.x);
  EXPECT_TRUE(SameBits(got, c.want))
      << "x = " << c.x << ": got " << got << ", want " << c.want;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundHalfAwayTest,
    testing::Values(
        RoundCase{1.234, 1.23}, RoundCase{2.0, 2.0}, RoundCase{0.001, 0.0},
        // Exact binary halves go away from zero, not to the even digit.
        RoundCase{0.125, 0.13}, RoundCase{-0.125, -0.13},
        RoundCase{0.375, 0.38}, RoundCase{0.625, 0.63},
        RoundCase{-0.625, -0.63},
        // Written as halves, but the binary value is just below...
        RoundCase{2.675, 2.67}, RoundCase{1.005, 1.0}, RoundCase{0.015, 0.01},
        RoundCase{1.115, 1.11},
        // ...or just above.
        RoundCase{0.005, 0.01}, RoundCase{-0.005, -0.01},
        // A result of zero keeps the sign.
        RoundCase{-0.001, -0.0}, RoundCase{-5e-324, -0.0},
        RoundCase{5e-324, 0.0},
        // Zeros and non-finite values come back as they are.
        RoundCase{0.0, 0.0}, RoundCase{-0.0, -0.0}, RoundCase{kInf, kInf},
        RoundCase{-kInf, -kInf},
        // Large values have no fraction left to round.
        RoundCase{1e300, 1e300},
        RoundCase{std::numeric_limits<double>::max(),
                  std::numeric_limits<double>::max()},
        RoundCase{-std::numeric_limits<double>::max(),
                  -std::numeric_limits<double>::max()},
        RoundCase{4503599627370496.0, 4503599627370496.0},  // 2^52
        RoundCase{4503599627370495.5, 4503599627370495.5},  // 2^52 - 0.5
        RoundCase{4503599627370497.0, 4503599627370497.0},  // 2^52 + 1
        // The largest exact halves: hundredths past 2^53 / 25.
        RoundCase{1125899906842623.875, 1125899906842623.875},
        RoundCase{-562949953421312.375, -562949953421312.375},
        RoundCase{1000.125, 1000.13}, RoundCase{-1000.875, -1000.88}));

TEST(RoundHalfAwayTest, NaNStaysNaN) {
  EXPECT_TRUE(std::isnan(RoundHalfAwayTwoDigits(kNaN)));
  EXPECT_TRUE(std::isnan(RoundHalfAwayTwoDigits(-kNaN)));
}

// The double nearest any n / 100 is already the nearest double to a
// multiple of 0.01, so rounding it must give it back unchanged.
TEST(RoundHalfAwayTest, HundredthsAreFixedPoints) {
  for (int n = -20000; n <= 20000; ++n) {
    const double x = n / 100.0;
    const double got = RoundHalfAwayTwoDigits(x);
    ASSERT_TRUE(SameBits(got, x) || (n == 0 && got == 0.0))
        << "n = " << n << ": got " << got;
  }
}

// Every odd multiple of 1/8 is an exact half of a hundredth: k/8 rounds up
// in magnitude to (25k + 1) / 2 hundredths, e.g. 0.875 -> 0.88.
TEST(RoundHalfAwayTest, EighthsRoundAwayFromZero) {
  for (int k = 1; k < 4000; k += 2) {
    const double want = ((25 * k + 1) / 2) / 100.0;
    const double x = k / 8.0;
    ASSERT_TRUE(SameBits(RoundHalfAwayTwoDigits(x), want)) << "k = " << k;
    ASSERT_TRUE(SameBits(RoundHalfAwayTwoDigits(-x), -want)) << "k = " << k;
  }
}

struct TextCase {
  double x;
  const char* want;
};

class ShortFloatTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ShortFloatTextTest, MatchesHostStr) {
  EXPECT_EQ(ShortFloatText(GetParam().x), GetParam().want)
      << "x = " << GetParam().x;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortFloatTextTest,
    testing::Values(
        TextCase{0.01, "0.01"}, TextCase{2.0, "2.0"}, TextCase{0.0, "0.0"},
        TextCase{-0.0, "-0.0"}, TextCase{0.13, "0.13"},
        TextCase{-3.25, "-3.25"}, TextCase{100.0, "100.0"},
        TextCase{12345678901.0, "12345678901.0"},
        // A twelve-digit whole number would need a thirteenth digit for its
        // ".0", so the host writes it with an exponent.
        TextCase{123456789012.0, "1.23456789012e+11"},
        TextCase{-123456789012.0, "-1.23456789012e+11"},
        TextCase{100000000000.0, "1e+11"},
        TextCase{999999999999.0, "9.99999999999e+11"}, TextCase{1e12, "1e+12"},
        TextCase{1234567890123.45, "1.23456789012e+12"},
        TextCase{999999999999.5, "1e+12"},
        // Whole numbers below 1e15 that sit exactly on a tie after the
        // twelfth digit, which is even: the host keeps all twelve digits.
        TextCase{9743364372305.0, "9.74336437230e+12"},
        TextCase{1000000000005.0, "1.00000000000e+12"},
        TextCase{-1000000000005.0, "-1.00000000000e+12"},
        TextCase{100000000000500.0, "1.00000000000e+14"},
        // Not that case: an odd twelfth digit rounds up, a remainder off the
        // tie, a fraction or a value past 1e15 drop the zeros as usual.
        TextCase{1000000000015.0, "1.00000000002e+12"},
        TextCase{9743364372301.0, "9.7433643723e+12"},
        TextCase{100000000000050.0, "1e+14"},
        TextCase{1000000000004.5, "1e+12"},
        TextCase{1000000000000005.0, "1e+15"}, TextCase{1.5e-5, "1.5e-05"},
        TextCase{0.0001, "0.0001"}, TextCase{0.1 + 0.2, "0.3"},
        TextCase{kInf, "inf"}, TextCase{-kInf, "-inf"}, TextCase{kNaN, "nan"},
        TextCase{-kNaN, "nan"}));

// The time line prints ShortFloatText(RoundHalfAwayTwoDigits(seconds)).
TEST(FloatTextTest, RoundedTimeText) {
  const TextCase cases[] = {
      {1.234, "1.23"}, {2.0, "2.0"},    {0.001, "0.0"},   {0.125, "0.13"},
      {-0.5, "-0.5"},  {2.675, "2.67"}, {-0.001, "-0.0"}, {59.999, "60.0"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(ShortFloatText(RoundHalfAwayTwoDigits(c.x)), c.want)
        << "x = " << c.x;
  }
}

}  // namespace
}  // namespace zemb
