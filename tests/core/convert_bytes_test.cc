/*
 * Checks how a byte count becomes text with one decimal and a unit, from bytes up to TB. Two
 * tables, one of 64-bit integers and one of doubles, hold ConvertBytes to the same thresholds, and
 * separate tests walk the unit boundaries and the very long negative doubles. From 1024^5 on there
 * is no text: ConvertBytes then gives nullopt, while SizeText, which has its own table, gives the
 * word None.
 */
#include "core/convert_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace zemb {
namespace {

struct IntCase {
  std::int64_t num;
  std::optional<std::string> want;
};

class ConvertBytesIntTest : public testing::TestWithParam<IntCase> {};

// The result is an optional, so one comparison covers both the exact text and the case of no text.
TEST_P(ConvertBytesIntTest, Formats) {
  EXPECT_EQ(ConvertBytes(GetParam().num), GetParam().want)
      << "num = " << GetParam().num;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConvertBytesIntTest,
    testing::Values(
        IntCase{0, "0.0 bytes"}, IntCase{1, "1.0 bytes"},
        IntCase{1023, "1023.0 bytes"}, IntCase{1024, "1.0 KB"},
        // 1.25 is exactly representable: the tie goes to the even digit.
        IntCase{1280, "1.2 KB"}, IntCase{1536, "1.5 KB"},
        IntCase{1792, "1.8 KB"},
        // The threshold is tested before rounding to one decimal.
        IntCase{1048575, "1024.0 KB"}, IntCase{1048576, "1.0 MB"},
        IntCase{1000000000, "953.7 MB"}, IntCase{1000000000000, "931.3 GB"},
        IntCase{1099511627776, "1.0 TB"},
        IntCase{1125899906842623, "1024.0 TB"},
        IntCase{1125899906842624, std::nullopt},
        IntCase{std::numeric_limits<std::int64_t>::max(), std::nullopt},
        // Negative counts never leave "bytes".
        IntCase{-5, "-5.0 bytes"}, IntCase{-2048, "-2048.0 bytes"},
        IntCase{std::numeric_limits<std::int64_t>::min(),
                "-9223372036854775808.0 bytes"}));

struct DoubleCase {
  double num;
  std::optional<std::string> want;
};

class ConvertBytesDoubleTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(ConvertBytesDoubleTest, Formats) {
  EXPECT_EQ(ConvertBytes(GetParam().num), GetParam().want)
      << "num = " << GetParam().num;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// The limit 1024^5 = 1125899906842624 and the value one below it are both exact in a double, so
// these rows can test the same edge as the integer table. Infinity and NaN have no text, but minus
// infinity stays in bytes like other negative values.
INSTANTIATE_TEST_SUITE_P(
    Table, ConvertBytesDoubleTest,
    testing::Values(
        DoubleCase{0.25, "0.2 bytes"}, DoubleCase{1023.94, "1023.9 bytes"},
        // Below 1024 when tested, 1024.0 once rounded.
        DoubleCase{1023.96, "1024.0 bytes"}, DoubleCase{1024.0, "1.0 KB"},
        DoubleCase{1125899906842623.0, "1024.0 TB"},
        DoubleCase{1125899906842624.0, std::nullopt},
        DoubleCase{kInf, std::nullopt}, DoubleCase{-kInf, "-inf bytes"},
        DoubleCase{std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        DoubleCase{-0.0, "-0.0 bytes"}));

// Each unit from KB on starts at 1024^k and holds values up to one below
// 1024^(k+1), which print as "1024.0" of that unit.
TEST(ConvertBytesTest, EveryUnitBoundary) {
  const char* const units[] = {"KB", "MB", "GB", "TB"};
  std::int64_t start = 1024;
  for (const char* unit : units) {
    // For KB this is 1048576, so next - 1 is 1048575. Divided by 1024 that is just under 1024 and
    // rounds to "1024.0 KB".
    const std::int64_t next = start * 1024;
    EXPECT_EQ(ConvertBytes(start), std::string("1.0 ") + unit);
    EXPECT_EQ(ConvertBytes(next - 1), std::string("1024.0 ") + unit)
        << "num = " << next - 1;
    // Powers of two this small are exact in a double, so the boundary is not blurred by the cast.
    EXPECT_EQ(ConvertBytes(static_cast<double>(start)),
              std::string("1.0 ") + unit);
    start = next;
  }
  // Four rounds have taken start from 1024 to 1024^5, the first value beyond TB.
  EXPECT_EQ(ConvertBytes(start), std::nullopt);
  EXPECT_EQ(ConvertBytes(static_cast<double>(start)), std::nullopt);
}

// The fixed-point text of the most negative doubles is over 300 characters
// and must come back whole.
TEST(ConvertBytesTest, HugeNegativeDoubleIsNotTruncated) {
  const std::optional<std::string> text = ConvertBytes(-1e308);
  ASSERT_TRUE(text.has_value());
  // "-", 309 digits, ".0 bytes".
  EXPECT_EQ(text->size(), 1 + 309 + 8);
  // The double nearest to -1e308 is not that power of ten. Its exact digits are expected, not
  // zeros after the first 17.
  EXPECT_EQ(text->rfind("-100000000000000001097", 0), 0u) << *text;
  EXPECT_EQ(text->substr(text->size() - 8), ".0 bytes");

  const std::optional<std::string> lowest =
      ConvertBytes(std::numeric_limits<double>::lowest());
  ASSERT_TRUE(lowest.has_value());
  EXPECT_EQ(lowest->rfind("-179769313486231570", 0), 0u) << *lowest;
  // The lowest double also has 309 digits before the point, so the length is again 318.
  EXPECT_EQ(lowest->size(), 1 + 309 + 8);
}

struct SizeTextCase {
  std::int64_t num;
  const char* want;
};

class SizeTextTest : public testing::TestWithParam<SizeTextCase> {};

// SizeText returns plain text where ConvertBytes returns an optional, so a missing result has to
// show up as "None".
TEST_P(SizeTextTest, Formats) {
  EXPECT_EQ(SizeText(GetParam().num), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SizeTextTest,
    testing::Values(SizeTextCase{0, "0.0 bytes"}, SizeTextCase{1536, "1.5 KB"},
                    SizeTextCase{1125899906842623, "1024.0 TB"},
                    SizeTextCase{1125899906842624, "None"},
                    SizeTextCase{std::numeric_limits<std::int64_t>::max(),
                                 "None"},
                    SizeTextCase{-2048, "-2048.0 bytes"}));

}  // namespace
}  // namespace zemb
