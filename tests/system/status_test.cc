/*
 * Checks the text that Status and HostRepr produce by comparing whole strings, so a changed quote,
 * blank or escape fails. The Status cases cover kinds with errno and path, with errno alone, and
 * with neither.
 */
#include "system/status.h"

#include <cerrno>

#include "gtest/gtest.h"

namespace zemb {
namespace {

TEST(StatusTest, OkIsCheapAndSaysSo) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.ToString(), "OK");
}

TEST(StatusTest, ReadsAsTheHostsLastTracebackLine) {
  struct Case {
    Status status;
    const char* expected;
  } cases[] = {
      {Status::OSError(ENOTDIR, "/etc/passwd"),
       "OSError: [Errno 20] Not a directory: '/etc/passwd'"},
      {Status::IOError(EACCES, "a/b.txt"),
       "IOError: [Errno 13] Permission denied: 'a/b.txt'"},
      {Status::IOErrorNoPath(EIO), "IOError: [Errno 5] Input/output error"},
      {Status::EndOfInput(), "EOFError: EOF when reading a line"},
      {Status::Interrupted(), "KeyboardInterrupt"},
      {Status::TypeError("bad"), "TypeError: bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ToString(), c.expected);
    EXPECT_FALSE(c.status.ok());
  }
}

TEST(StatusTest, KeepsErrnoAndPathForTheModule) {
  // The path holds a real newline: path() must return it unchanged, while Message() shows it
  // escaped within quotes.
  Status s = Status::OSError(ENOENT, "x\ny");
  EXPECT_EQ(s.kind(), ErrorKind::kOSError);
  EXPECT_EQ(s.error_number(), ENOENT);
  EXPECT_TRUE(s.has_path());
  EXPECT_EQ(s.path(), "x\ny");
  EXPECT_EQ(s.text(), "No such file or directory");
  EXPECT_EQ(s.Message(), "[Errno 2] No such file or directory: 'x\\ny'");
}

TEST(HostReprTest, QuotesAndEscapesLikeTheHost) {
  // Single quotes are the default. Text with only a single quote gets double quotes, and text with
  // both keeps single quotes and escapes the inner one. The input is a std::string so that one
  // case can contain a NUL.
  struct Case {
    std::string input;
    const char* expected;
  } cases[] = {
      {"", "''"},
      {"plain/path.txt", "'plain/path.txt'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x7f\xff\xc3\xa9", "'\\x7f\\xff\\xc3\\xa9'"},
      {" blanks ", "' blanks '"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostRepr(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace zemb
