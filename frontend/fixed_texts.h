// The fixed texts of the dialogue and of the path report, byte for byte,
// kept once for the native program and the module. The module prints them
// as items through the host's print; the native program writes the same
// lines, items joined by one blank as that print joins them.

#ifndef ZEMB_FRONTEND_FIXED_TEXTS_H_
#define ZEMB_FRONTEND_FIXED_TEXTS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zemb::texts {

// The dialogue.
inline constexpr char kPlatformWindows[] = "win";  // in the platform's name
inline constexpr char kExampleWindows[] =
    "Path Example : C:\\programs\\hyd\\abc";
inline constexpr char kExamplePosix[] =
    "Path Example : /struct/numbers/files/abc";
inline constexpr char kPrompt[] =
    "Enter the directory path seperated by comma(,):";
inline constexpr char kPathSeparator[] = ",";
// "Given path ", the path, "does not exist".
inline constexpr char kGivenPath[] = "Given path ";
inline constexpr char kDoesNotExist[] = "does not exist";
// "***", the path, "*** does not exist": a directory missing when its count
// starts.
inline constexpr char kMissingPrefix[] = "***";
inline constexpr char kMissingSuffix[] = "*** does not exist";
inline constexpr char kBanner[] =
    "**********************************COMPLETED*****************************"
    "********";

// The report block.
inline constexpr char kPathLabel[] = "Path      : ";
inline constexpr char kDirectoryLabel[] = "Directory : ";
inline constexpr char kDoubleRule[] =
    "=========================================================================="
    "======";
inline constexpr char kSingleRule[] =
    "--------------------------------------------------------------------------"
    "------";
inline constexpr char kClosingRule[] =
    "##########################################################################"
    "######";
inline constexpr char kHeaderSno[] = "S No.";
inline constexpr char kHeaderExtension[] = "Extension";
inline constexpr char kHeaderFiles[] = "No.of files";
inline constexpr char kHeaderLines[] = "  No.of lines";
inline constexpr char kHeaderSize[] = "File size";
inline constexpr char kTotalLabel[] = "Total  ";
inline constexpr char kTimeLabel[] = "Time consumed";
inline constexpr char kSeconds[] = "seconds";
// The column layout, as the host's str.format templates: the header's five
// texts; a row's number, key, files, lines and size text; the totals'
// label, files, lines and size text.
inline constexpr char kHeaderTemplate[] =
    "{:3}    {:13}        {:11}       {:11}        {:11}";
inline constexpr char kRowTemplate[] =
    "{:3}       *{:13}    {:11}       {:11}            {:11}";
inline constexpr char kTotalsTemplate[] =
    "          {:13}    {:12}       {:11}            {:11}";

// One value for a "{:N}" field of a template: a text, padded on the right,
// or an integer, padded on the left; a wider value is written whole.
struct Field {
  // Implicit, so that a call lists its fields as plain values.
  Field(const char* t) : text(t) {}
  Field(std::string_view t) : text(t) {}
  Field(std::int64_t n) : is_number(true), number(n) {}
  bool is_number = false;
  std::string_view text;
  std::int64_t number = 0;
};

// Appends |layout| (one of the templates above) with its fields filled
// from |fields| in order, as the host's str.format fills them.
void AppendFormatted(std::string& out, std::string_view layout,
                     std::initializer_list<Field> fields);

}  // namespace zemb::texts

#endif  // ZEMB_FRONTEND_FIXED_TEXTS_H_
