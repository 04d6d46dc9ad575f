// The manual page, as help2man made it from --help and docs/zemb.h2m.

#include <fstream>
#include <sstream>
#include <string>

#include "app/command_line.h"
#include "gtest/gtest.h"

namespace zemb {
namespace {

// Reads the built manual page whole and searches it for headings, exit statuses and each option of
// OptionTable(); it checks that they are there, not where.
TEST(ManualTest, ListsEveryOptionAndStatusWithExamplesAndSeeAlso) {
  const std::string page_path = ZEMB_MAN_PAGE;
  if (page_path.empty()) GTEST_SKIP() << "built without help2man";
  std::ifstream in(page_path);
  ASSERT_TRUE(in) << page_path;
  std::stringstream page;
  page << in.rdbuf();
  const std::string text = page.str();
  for (const char* section : {".SH EXAMPLES\n", ".SH \"SEE ALSO\"\n", "Exit status:"}) {
    EXPECT_NE(text.find(section), std::string::npos) << section;
  }
  // With a newline on both sides, "1" is not found inside "141".
  for (const char* status : {"\n0\n", "\n1\n", "\n2\n", "\n130\n", "\n141\n"}) {
    EXPECT_NE(text.find(status), std::string::npos) << status;
  }
  for (const OptionSpec& option : OptionTable()) {
    // help2man writes "-" as "\-".
    std::string name = "\\-\\-";
    // The name "by-file" is searched for as "\-\-by\-file".
    for (char c : option.long_name) {
      if (c == '-') name += '\\';
      name += c;
    }
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace zemb
