/*
 * Pins down how ExtensionKey derives a key from a path, and that the key is a view into that path
 * and not a copy.
 */
#include "core/extension_key.h"

#include <string>

#include "gtest/gtest.h"

namespace zemb {
namespace {

// The key runs from the last dot of the last path component, unless only dots precede that dot
// there, and then loses trailing whitespace: "notes.txt " gives ".txt " and then ".txt".
TEST(ExtensionKeyTest, FollowsSplitextThenStrip) {
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {"a/b.tar.gz", ".gz"},
      {"src/Main.JAVA", ".JAVA"},
      {"x.", "."},
      {"a/b..", "."},
      {"a/.b.c", ".c"},
      {"a/..b.c", ".c"},
      {".bashrc", ""},
      {"..foo", ""},
      {"noext", ""},
      {"dir.d/file", ""},
      {"notes.txt ", ".txt"},
      {"odd. txt", ". txt"},
      {"d/.", ""},
      {"d/..", ""},
      {"", ""},
      {"trailing/", ""},
      {"a.b/.c.d", ".d"},
      {"f.\t\n\v\f\r", "."},
      {"f. x y \n", ". x y"},
      {"f.\xc3\xa9", ".\xc3\xa9"},
      {"///x.y", ".y"},
      {"f.tar\n.gz", ".gz"},
      {"f.a b", ".a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtensionKey(c.path), c.key) << "path: " << c.path;
  }
}

TEST(ExtensionKeyTest, IsASuffixViewOfThePath) {
  const std::string path = "deep/dir/file.cpp ";
  std::string_view key = ExtensionKey(path);
  EXPECT_EQ(key, ".cpp");
  // The stripped space leaves the key ending at offset 17 of 18.
  EXPECT_GE(key.data(), path.data());
  EXPECT_LE(key.data() + key.size(), path.data() + path.size());
}

}  // namespace
}  // namespace zemb
