// ConvertBytes: a byte count as a short size text ("1.5 KB").

#ifndef ZEMB_CORE_CONVERT_BYTES_H_
#define ZEMB_CORE_CONVERT_BYTES_H_

#include <cstdint>
#include <optional>
#include <string>

namespace zemb {

// The units of a size text, in order, and its format.
inline constexpr const char* kSizeUnits[] = {"bytes", "KB", "MB", "GB", "TB"};
inline constexpr int kSizeUnitCount =
    static_cast<int>(sizeof(kSizeUnits) / sizeof(kSizeUnits[0]));
inline constexpr char kSizeFormat[] = "%3.1f %s";

// The first of "bytes", "KB", "MB", "GB", "TB" (steps of 1024) in which the
// value is below 1024.0, written "%3.1f %s": one decimal, correctly rounded
// from the exact binary value with exact ties to the even digit. The
// threshold is tested before rounding, so 1048575 gives "1024.0 KB".
// Returns no value at and above 1024 to the power of 5, for positive
// infinity and for NaN; negative values always stay in "bytes"
// ("-inf bytes" for negative infinity).
//
// The integer form compares exactly; from the second unit on the value is
// the integer converted to the nearest double and divided by 1024.0.
std::optional<std::string> ConvertBytes(std::int64_t num);
std::optional<std::string> ConvertBytes(double num);

// "None" where ConvertBytes gives no value, as the report prints it.
std::string SizeText(std::int64_t num);

}  // namespace zemb

#endif  // ZEMB_CORE_CONVERT_BYTES_H_
